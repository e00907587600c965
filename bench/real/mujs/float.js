// Floats: an n-body step loop, a Mandelbrot count and math functions.
var bodies = [];
for (var i = 0; i < 5; i++) bodies.push({ x: i, y: i * 0.5, z: -i, vx: 0.01 * i, vy: 0, vz: 0.02, m: 1 + i * 0.1 });
for (var step = 0; step < 12000; step++) {
  for (var i = 0; i < bodies.length; i++) {
    var a = bodies[i];
    for (var j = i + 1; j < bodies.length; j++) {
      var b = bodies[j], dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
      var d2 = dx * dx + dy * dy + dz * dz + 0.01, mag = 0.001 / (d2 * Math.sqrt(d2));
      a.vx -= dx * b.m * mag; a.vy -= dy * b.m * mag; a.vz -= dz * b.m * mag;
      b.vx += dx * a.m * mag; b.vy += dy * a.m * mag; b.vz += dz * a.m * mag;
    }
  }
  for (var i = 0; i < bodies.length; i++) { var p = bodies[i]; p.x += 0.01 * p.vx; p.y += 0.01 * p.vy; p.z += 0.01 * p.vz; }
}
var inside = 0;
for (var py = 0; py < 80; py++)
  for (var px = 0; px < 120; px++) {
    var cr = px / 40 - 2, ci = py / 40 - 1, zr = 0, zi = 0, n = 0;
    while (n < 60 && zr * zr + zi * zi < 4) { var t = zr * zr - zi * zi + cr; zi = 2 * zr * zi + ci; zr = t; n++; }
    if (n == 60) inside++;
  }
var m = 0;
for (var i = 1; i < 30000; i++) m += Math.sin(i) * Math.cos(i / 3) + Math.log(i) / Math.exp(i % 5);
print(bodies[0].x.toFixed(6), bodies[4].vz.toFixed(6), inside, m.toFixed(4));
