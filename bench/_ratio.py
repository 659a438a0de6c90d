import velmora, time, numpy as np, sys, warnings
warnings.simplefilter("ignore")
from bench_solve import make
for kind in ("P1","P2"):
  for n in (500, 2000):
    M,a,b = make(kind, n)
    reg=1e-3
    def t(f, r=3):
        best=1e9
        for _ in range(r):
            s=time.perf_counter(); out=f(); best=min(best, time.perf_counter()-s)
        return best, out
    t1,_ = t(lambda: velmora.sinkhorn_bcd(M,a,b,reg,tol=0.0,max_iter=20))
    t2,_ = t(lambda: velmora.sinkhorn_bcd(M,a,b,reg,tol=0.0,max_iter=220))
    bcd_it = (t2-t1)/200
    s1,_ = t(lambda: velmora.sinkhorn_splr(M,a,b,reg,tol=0.0,max_iter=10),2)
    s2,o = t(lambda: velmora.sinkhorn_splr(M,a,b,reg,tol=0.0,max_iter=60),2)
    splr_it = (s2-s1)/(o["niter"]-10)
    d1,_ = t(lambda: velmora.sinkhorn_splr(M,a,b,reg,tol=0.0,max_iter=5, density=0.3),2)
    d2,o = t(lambda: velmora.sinkhorn_splr(M,a,b,reg,tol=0.0,max_iter=25, density=0.3),2)
    d_it = (d2-d1)/(o["niter"]-5)
    print(kind, n, "bcd ms/it %.3f  splr %.3f (%.1fx)  splr0.3 %.3f (%.1fx)  bcd fixed %.1f ms"%(bcd_it*1e3, splr_it*1e3, splr_it/bcd_it, d_it*1e3, d_it/bcd_it, (t1-20*bcd_it)*1e3), flush=True)
