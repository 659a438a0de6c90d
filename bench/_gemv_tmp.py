import numpy as np, time, velmora, sys
from common import problem
for n in (1000,2000,4000):
    M,a,b = problem(n,n)
    K = np.exp(-M/0.01); v = np.ones(n); u=np.ones(n)
    def best(f, r=20):
        t=1e9
        for _ in range(r):
            s=time.perf_counter(); f(); t=min(t,time.perf_counter()-s)
        return t
    t1 = best(lambda: K@v); t2 = best(lambda: K.T@u)
    tv50 = best(lambda: velmora.sinkhorn_bcd(M,a,b,0.01,tol=0.0,max_iter=50),3)
    tv10 = best(lambda: velmora.sinkhorn_bcd(M,a,b,0.01,tol=0.0,max_iter=10),3)
    print(n, "gemv ms %.3f %.3f"%(t1*1e3,t2*1e3), "velmora per it (50-10)/40 ms %.3f"%((tv50-tv10)/40*1e3), "fixed ms %.3f"%((tv10 - (tv50-tv10)/4)*1e3))
