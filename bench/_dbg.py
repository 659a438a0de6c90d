import velmora, time, sys, numpy as np
from common import problem
n=int(sys.argv[1]); reg=float(sys.argv[2]); it=int(sys.argv[3])
M,a,b=problem(n,n)
t=time.perf_counter(); r=velmora.sinkhorn_bcd(M,a,b,reg,tol=float(sys.argv[4]) if len(sys.argv)>4 else 0.0,max_iter=it); print("time", time.perf_counter()-t)
P=r[0] if isinstance(r,tuple) else r
print(type(r), [getattr(x,'shape',x) for x in r] if isinstance(r,tuple) else '')
