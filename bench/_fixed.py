import velmora, time, numpy as np, ot
from common import problem
M,a,b=problem(1000,1000)
def best(f,r=7):
    t=1e9
    for _ in range(r):
        s=time.perf_counter(); f(); t=min(t,time.perf_counter()-s)
    return t*1e3
for k in (0,1,2,5,10,50,185):
    print(k, "%.2f ms"%best(lambda: velmora.sinkhorn_bcd(M,a,b,0.01,tol=0.0,max_iter=k)))
print("np.exp(-M/reg) %.2f ms"%best(lambda: np.exp(-M/0.01)))
print("np.isfinite all %.2f ms"%best(lambda: np.isfinite(M).all()))
