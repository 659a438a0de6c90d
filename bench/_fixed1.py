import velmora, numpy as np
from common import problem
M,a,b=problem(1000,1000)
for _ in range(200): velmora.sinkhorn_bcd(M,a,b,0.01,tol=0.0,max_iter=0)
