/* Floating point: the five-body simulation, in double precision. Built for the x87 and for SSE. */
#include "bench.h"

/* The system's total momentum is first cancelled, then its state is stepped forward in place, with
   the energy taken before and after. Both energies form the checksum, so a change in the order of
   arithmetic can alter the result. */
#define STEPS BENCH_SCALE(6000000, 2000)
#define PI 3.141592653589793
/* In units of astronomical units and years this makes the gravitational constant 1, so it appears
   in no formula below. */
#define SOLAR_MASS (4 * PI * PI)
#define DAYS 365.24

struct body { double x, y, z, vx, vy, vz, m; };

static struct body bodies[5] = {
  {0, 0, 0, 0, 0, 0, SOLAR_MASS},
  {4.84143144246472090e+00, -1.16032004402742839e+00, -1.03622044471123109e-01, 1.66007664274403694e-03 * DAYS,
   7.69901118419740425e-03 * DAYS, -6.90460016972063023e-05 * DAYS, 9.54791938424326609e-04 * SOLAR_MASS},
  {8.34336671824457987e+00, 4.12479856412430479e+00, -4.03523417114321381e-01, -2.76742510726862411e-03 * DAYS,
   4.99852801234917238e-03 * DAYS, 2.30417297573763929e-05 * DAYS, 2.85885980666130812e-04 * SOLAR_MASS},
  {1.28943695621391310e+01, -1.51111514016986312e+01, -2.23307578892655734e-01, 2.96460137564761618e-03 * DAYS,
   2.37847173959480950e-03 * DAYS, -2.96589568540237556e-05 * DAYS, 4.36624404335156298e-05 * SOLAR_MASS},
  {1.53796971148509165e+01, -2.59193146099879641e+01, 1.79258772950371181e-01, 2.68067772490389322e-03 * DAYS,
   1.62824170038242295e-03 * DAYS, -9.51592254519715870e-05 * DAYS, 5.15138902046611451e-05 * SOLAR_MASS},
};

static double energy(void) {
  double e = 0;
  for (int i = 0; i < 5; ++i) {
    struct body* b = &bodies[i];
    e += 0.5 * b->m * (b->vx * b->vx + b->vy * b->vy + b->vz * b->vz);
    /* Starting at i + 1 counts each pair once and never pairs a body with itself. */
    for (int j = i + 1; j < 5; ++j) {
      struct body* c = &bodies[j];
      double dx = b->x - c->x, dy = b->y - c->y, dz = b->z - c->z;
      e -= b->m * c->m / __builtin_sqrt(dx * dx + dy * dy + dz * dz);
    }
  }
  return e;
}

static void advance(double dt) {
  for (int i = 0; i < 5; ++i) {
    struct body* b = &bodies[i];
    for (int j = i + 1; j < 5; ++j) {
      struct body* c = &bodies[j];
      double dx = b->x - c->x, dy = b->y - c->y, dz = b->z - c->z;
      double d2 = dx * dx + dy * dy + dz * dz;
      /* Dividing by the cubed distance leaves an inverse-square pull once multiplied by dx, dy and
         dz. Two bodies at the same position would divide by zero. */
      double mag = dt / (d2 * __builtin_sqrt(d2));
      /* The pair gets opposite changes, each weighted by the other's mass, which preserves total
         momentum. */
      b->vx -= dx * c->m * mag; b->vy -= dy * c->m * mag; b->vz -= dz * c->m * mag;
      c->vx += dx * b->m * mag; c->vy += dy * b->m * mag; c->vz += dz * b->m * mag;
    }
  }
  /* Positions move only after all velocities are updated, so every pair above sees the same
     positions. */
  for (int i = 0; i < 5; ++i) {
    struct body* b = &bodies[i];
    b->x += dt * b->vx; b->y += dt * b->vy; b->z += dt * b->vz;
  }
}

static uint32_t bench_run(void) {
  double px = 0, py = 0, pz = 0;
  for (int i = 0; i < 5; ++i) { px += bodies[i].vx * bodies[i].m; py += bodies[i].vy * bodies[i].m; pz += bodies[i].vz * bodies[i].m; }
  /* Gives the first body the momentum that cancels the others' sum; this must precede the first
     energy reading. */
  bodies[0].vx = -px / SOLAR_MASS; bodies[0].vy = -py / SOLAR_MASS; bodies[0].vz = -pz / SOLAR_MASS;
  double e0 = energy();
  for (int s = 0; s < STEPS; ++s) advance(0.01);
  return bench_mix(bench_fold_double(e0, 1e6), bench_fold_double(energy(), 1e6));
}
