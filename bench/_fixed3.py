import velmora, numpy as np
from common import problem
M,a,b=problem(2000,2000)
for _ in range(60): velmora.sinkhorn_bcd(M,a,b,0.01,tol=0.0,max_iter=0)
