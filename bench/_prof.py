import velmora, time, numpy as np
from common import problem
M,a,b=problem(1000,1000)
for _ in range(20): velmora.sinkhorn_bcd(M,a,b,0.01,tol=0.0,max_iter=200)
