// Tables: objects as hash maps, arrays, property lookups.
var map = {}, keys = [];
for (var i = 0; i < 40000; i++) { var k = "k" + (i * 7919 % 40000); map[k] = i; keys.push(k); }
var sum = 0;
for (var r = 0; r < 4; r++)
  for (var i = 0; i < keys.length; i++) sum = (sum + map[keys[i]] * (r + 1)) % 1000000007;
var sieve = [], primes = 0;
for (var i = 2; i < 100000; i++) sieve[i] = true;
for (var i = 2; i < 100000; i++) if (sieve[i]) { primes++; for (var j = i * 2; j < 100000; j += i) sieve[j] = false; }
var pts = [];
for (var i = 0; i < 30000; i++) pts.push({ x: i % 97, y: i % 89, tag: "p" + (i % 13) });
var acc = 0;
for (var r = 0; r < 8; r++) for (var i = 0; i < pts.length; i++) acc += pts[i].x * pts[i].y + pts[i].tag.length;
print(sum, primes, acc);
