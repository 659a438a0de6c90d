"""The package's own layout: its modules import one another without a cycle
(imports inside functions included, which no import at run time would
catch), and a result pickled when SolveResult was defined in velmora._solve
still loads."""

import ast
import pickle
from pathlib import Path

import velmora

# A SolveResult pickled (protocol 4) by the release that defined it in
# velmora._solve, with plain Python values for its fields.
OLD_PICKLE = bytes.fromhex(
    "80049566010000000000008c0e76656c6d6f72612e5f736f6c7665948c0b536f6c7665526573756c749493942981947d9428"
    "8c04706c616e945d94285d9428473fe0000000000000470000000000000000655d9428470000000000000000473fe0000000"
    "00000065658c0a706f74656e7469616c73945d9428470000000000000000473ff0000000000000655d942847000000000000"
    "000047bff00000000000006586948c0576616c756594473fd00000000000008c0c76616c75655f6c696e65617294473fd000"
    "00000000008c096d617267696e616c73945d9428473fe0000000000000473fe0000000000000655d9428473fe00000000000"
    "00473fe00000000000006586948c056e69746572944b038c066d6574686f64948c0c73696e6b686f726e5f626364948c0565"
    "72726f7294473ddb7cdfd9d7bdbb8c06737461747573948c09636f6e766572676564948c0372656794473fb999999999999a"
    "8c087265675f74797065948c024b4c9475622e")


def imports_within(package_dir):
    """{module: the package's modules it imports anywhere in its code}. The
    package itself (``import velmora``) is left out: the modules reach the
    native extensions through it at call time, and it imports them last."""
    own = {p.stem for p in package_dir.glob("*.py")} - {"__init__"}
    graph = {}
    for path in package_dir.glob("*.py"):
        found = set()
        for node in ast.walk(ast.parse(path.read_text(), str(path))):
            if isinstance(node, ast.Import):
                found.update(a.name.split(".")[1] for a in node.names if a.name.startswith("velmora."))
            elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module:
                if node.module == "velmora":
                    found.update(a.name for a in node.names)
                elif node.module.startswith("velmora."):
                    found.add(node.module.split(".")[1])
        graph[path.stem] = found & own
    return graph


def a_cycle(graph):
    """One cycle of the graph as a list of its modules, or None."""
    state = {}

    def visit(node, path):
        state[node] = "open"
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == "open":
                return path[path.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt, path + [nxt])
                if found:
                    return found
        state[node] = "done"
        return None

    for start in sorted(graph):
        if start not in state:
            found = visit(start, [start])
            if found:
                return found
    return None


def test_the_modules_import_one_another_without_a_cycle():
    graph = imports_within(Path(velmora.__file__).parent)
    # The modules the solve paths share sit below all of them.
    assert {"_result", "_exact", "_online", "_pot_compat"} <= graph["_solve"], graph["_solve"]
    assert "_result" in graph["_exact"] and "_result" in graph["_online"]
    cycle = a_cycle(graph)
    assert cycle is None, " -> ".join(cycle)


def test_a_cycle_is_found_through_an_import_inside_a_function(tmp_path):
    (tmp_path / "_a.py").write_text("from velmora import _b\n")
    (tmp_path / "_b.py").write_text("def f():\n    from velmora._a import g\n")
    (tmp_path / "_c.py").write_text("import velmora\nimport velmora._b\n")
    assert a_cycle(imports_within(tmp_path)) == ["_a", "_b", "_a"]


def test_a_result_pickled_under_the_old_module_path_loads():
    result = pickle.loads(OLD_PICKLE)
    assert type(result) is velmora.SolveResult
    assert result.plan == [[0.5, 0.0], [0.0, 0.5]] and result.potential_b == [0.0, -1.0]
    assert (result.niter, result.method, result.status, result.reg, result.reg_type) == (3, "sinkhorn_bcd",
                                                                                       "converged", 0.1, "KL")
    assert repr(result) == ("SolveResult(method='sinkhorn_bcd', status='converged', niter=3, error=1e-10, "
                            "value=0.25)")
