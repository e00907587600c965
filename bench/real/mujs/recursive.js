// Calls: a deep tree of small recursive functions and closures.
function fib(n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }
function tak(x, y, z) { return y >= x ? z : tak(tak(x - 1, y, z), tak(y - 1, z, x), tak(z - 1, x, y)); }
function make_counter() { var n = 0; return function (k) { n += k; return n; }; }
var c = make_counter(), s = 0;
for (var i = 0; i < 1000000; i++) s = c(i & 7);
print(fib(27), tak(22, 16, 8), s);
