#!/usr/bin/python3
"""A plain pyatspi walk of one application, reading what the helper's tree
read reads per element: role, name, description, states, extents, actions,
children, and the text or value. Prints "<nodes> <seconds>".

  /usr/bin/python3 bench/pyatspi_walk.py PID
"""
import sys, time
import pyatspi

pid = int(sys.argv[1])
desktop = pyatspi.Registry.getDesktop(0)
app = next(a for a in desktop if a is not None and a.get_process_id() == pid)

def walk(node, depth=0):
    count = 1
    node.getRoleName(); node.name; node.description
    node.getState()
    try:
        node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    except NotImplementedError:
        pass
    try:
        action = node.queryAction()
        [action.getName(i) for i in range(action.nActions)]
    except NotImplementedError:
        pass
    try:
        node.queryText().getText(0, -1)
    except NotImplementedError:
        try:
            node.queryValue().currentValue
        except NotImplementedError:
            pass
    if depth < 60:
        for child in node:
            if child is not None:
                count += walk(child, depth + 1)
    return count

t0 = time.perf_counter()
n = sum(walk(w) for w in app)
print(n, time.perf_counter() - t0)
