import velmora, time, numpy as np
from common import problem
def best(f,r=15):
    t=1e9
    for _ in range(r):
        s=time.perf_counter(); f(); t=min(t,time.perf_counter()-s)
    return t*1e3
for n in (10, 300, 1000, 2000):
    M,a,b=problem(n,n)
    P=np.empty((n,n))
    print(n, "bcd0 %.2f ms"%best(lambda: velmora.sinkhorn_bcd(M,a,b,0.01,tol=0.0,max_iter=0)), "np.empty+fill %.2f"%best(lambda: np.empty((n,n)).fill(0)), "exp %.2f"%best(lambda: np.exp(M, out=P)))
