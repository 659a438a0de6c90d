import velmora, time, numpy as np, cProfile, pstats
from common import problem
M,a,b=problem(1000,1000)
for _ in range(3): velmora.sinkhorn_bcd(M,a,b,0.01,tol=0.0,max_iter=0)
cProfile.run("for _ in range(20): velmora.sinkhorn_bcd(M,a,b,0.01,tol=0.0,max_iter=0)", "/tmp/prof0")
pstats.Stats("/tmp/prof0").sort_stats("tottime").print_stats(8)
