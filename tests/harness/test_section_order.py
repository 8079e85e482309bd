"""The harness sections read top to bottom: a section refers only to names
that it binds itself or that an earlier section binds at module level, also
inside its functions. A name first bound by a later section is a forward
reference and is reported with its section, line and the section that binds
it."""

import ast
import builtins
import textwrap
import unittest

from harness_loader import harness_sections

# What every module has without binding it.
MODULE_ATTRIBUTES = frozenset((
    "__name__", "__doc__", "__file__", "__spec__", "__loader__",
    "__package__", "__builtins__",
))

FUNCTION_TYPES = (ast.FunctionDef, ast.AsyncFunctionDef, ast.Lambda)
COMPREHENSION_TYPES = (ast.ListComp, ast.SetComp, ast.DictComp,
                       ast.GeneratorExp)


def module_bindings(tree):
    """The names a module binds at its top level, by statement line: what
    its top-level statements bind, compound statements (if, try, with, for)
    included, function and class bodies not."""
    bound = {}

    def bind(name, node):
        bound.setdefault(name, node.lineno)

    def visit(statements):
        for statement in statements:
            if isinstance(statement, (ast.FunctionDef, ast.AsyncFunctionDef,
                                      ast.ClassDef)):
                bind(statement.name, statement)
                continue
            if isinstance(statement, (ast.Import, ast.ImportFrom)):
                for alias in statement.names:
                    bind(alias.asname or alias.name.partition(".")[0],
                         statement)
                continue
            for node in _walk_outside_scopes(statement):
                if isinstance(node, ast.Name) and not isinstance(
                        node.ctx, ast.Load):
                    bind(node.id, node)
                elif isinstance(node, ast.ExceptHandler) and node.name:
                    bind(node.name, node)
            for field in ("body", "orelse", "finalbody", "handlers"):
                block = getattr(statement, field, None)
                if isinstance(block, list):
                    visit([s for s in block if isinstance(s, ast.stmt)])
                    for handler in block:
                        if isinstance(handler, ast.ExceptHandler):
                            if handler.name:
                                bind(handler.name, handler)
                            visit(handler.body)

    visit(tree.body)
    return bound


def _walk_outside_scopes(statement):
    """The nodes of one statement's own header (targets, values), without
    nested statement blocks, function or class bodies, or comprehensions."""
    pending = [statement]
    while pending:
        node = pending.pop()
        yield node
        for field, value in ast.iter_fields(node):
            if field in ("body", "orelse", "finalbody", "handlers"):
                continue
            children = value if isinstance(value, list) else [value]
            for child in children:
                if isinstance(child, ast.AST) and not isinstance(
                        child, FUNCTION_TYPES + COMPREHENSION_TYPES
                        + (ast.ClassDef, ast.stmt)):
                    pending.append(child)


def _locally_bound(node):
    """The names a function, lambda or comprehension binds in its own scope
    (its parameters, assignment targets, imports, nested definitions), less
    those it declares global or nonlocal."""
    bound = set()
    declared = set()
    if isinstance(node, FUNCTION_TYPES):
        arguments = node.args
        for argument in (arguments.posonlyargs + arguments.args
                         + arguments.kwonlyargs):
            bound.add(argument.arg)
        for argument in (arguments.vararg, arguments.kwarg):
            if argument is not None:
                bound.add(argument.arg)
        body = node.body if isinstance(node.body, list) else [node.body]
    else:
        body = []
        for generator in node.generators:
            body.append(generator.target)
    pending = list(body)
    while pending:
        child = pending.pop()
        if isinstance(child, (ast.FunctionDef, ast.AsyncFunctionDef,
                              ast.ClassDef)):
            bound.add(child.name)
            # Decorators and defaults belong to this scope; the body not.
            pending.extend(child.decorator_list)
            if isinstance(child, ast.ClassDef):
                pending.extend(child.bases)
                pending.extend(keyword.value for keyword in child.keywords)
            else:
                pending.extend(child.args.defaults)
                pending.extend(d for d in child.args.kw_defaults if d)
            continue
        if isinstance(child, ast.Lambda):
            pending.extend(child.args.defaults)
            continue
        if isinstance(child, COMPREHENSION_TYPES):
            # Only the first iterable is evaluated in this scope; a named
            # expression inside binds here too.
            pending.append(child.generators[0].iter)
            for inner in ast.walk(child):
                if isinstance(inner, ast.NamedExpr):
                    bound.add(inner.target.id)
            continue
        if isinstance(child, (ast.Global, ast.Nonlocal)):
            declared.update(child.names)
            continue
        if isinstance(child, ast.Name) and not isinstance(child.ctx, ast.Load):
            bound.add(child.id)
        elif isinstance(child, (ast.Import, ast.ImportFrom)):
            for alias in child.names:
                bound.add(alias.asname or alias.name.partition(".")[0])
        elif isinstance(child, ast.ExceptHandler) and child.name:
            bound.add(child.name)
        elif isinstance(child, ast.NamedExpr):
            bound.add(child.target.id)
        pending.extend(ast.iter_child_nodes(child))
    return bound - declared


def global_references(tree):
    """(name, line) of every use of a name that resolves to the module's
    namespace: at the top level, in class bodies, and in functions where
    no enclosing function binds it."""
    found = []

    def visit(node, scopes):
        # scopes: the sets of names bound by the enclosing functions and
        # comprehensions, innermost last; a class body is a set that only
        # its own statements see, marked by a tuple.
        if isinstance(node, ast.Name):
            visible = [s for i, s in enumerate(scopes)
                       if not isinstance(s, tuple) or i == len(scopes) - 1]
            if not any(node.id in (s[0] if isinstance(s, tuple) else s)
                       for s in visible):
                found.append((node.id, node.lineno))
            return
        if isinstance(node, (ast.Global, ast.Nonlocal)):
            if isinstance(node, ast.Global):
                found.extend((name, node.lineno) for name in node.names)
            return
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            for outer in (node.decorator_list + node.args.defaults
                          + [d for d in node.args.kw_defaults if d]):
                visit(outer, scopes)
            inner = scopes + [_locally_bound(node)]
            for statement in node.body:
                visit(statement, inner)
            return
        if isinstance(node, ast.Lambda):
            for outer in node.args.defaults + [
                    d for d in node.args.kw_defaults if d]:
                visit(outer, scopes)
            visit(node.body, scopes + [_locally_bound(node)])
            return
        if isinstance(node, ast.ClassDef):
            for outer in (node.decorator_list + node.bases
                          + [keyword.value for keyword in node.keywords]):
                visit(outer, scopes)
            own = set()
            for statement in node.body:
                for child in _walk_outside_scopes(statement):
                    if isinstance(child, ast.Name) and not isinstance(
                            child.ctx, ast.Load):
                        own.add(child.id)
                if isinstance(statement, (ast.FunctionDef,
                                          ast.AsyncFunctionDef, ast.ClassDef)):
                    own.add(statement.name)
            inner = scopes + [(own,)]
            for statement in node.body:
                visit(statement, inner)
            return
        if isinstance(node, COMPREHENSION_TYPES):
            visit(node.generators[0].iter, scopes)
            inner = scopes + [_locally_bound(node)]
            for position, generator in enumerate(node.generators):
                if position:
                    visit(generator.iter, inner)
                for condition in generator.ifs:
                    visit(condition, inner)
            for part in ("elt", "key", "value"):
                value = getattr(node, part, None)
                if value is not None:
                    visit(value, inner)
            return
        for child in ast.iter_child_nodes(node):
            visit(child, scopes)

    for statement in tree.body:
        visit(statement, [])
    return found


def order_faults(sections):
    """Faults of the sections [(name, text), ...] in reading order: one
    text per use of a name that the section does not bind at module level
    and no earlier section binds, naming section, line and name."""
    trees = [(name, ast.parse(text, name)) for name, text in sections]
    bindings = [(name, module_bindings(tree)) for name, tree in trees]
    known = set(dir(builtins)) | MODULE_ATTRIBUTES
    faults = []
    for position, (name, tree) in enumerate(trees):
        own = bindings[position][1]
        seen = set()
        for used, line in global_references(tree):
            if used in known or used in own or (used, line) in seen:
                continue
            seen.add((used, line))
            later = [other for other, names in bindings[position + 1:]
                     if used in names]
            where = (f"first bound in the later section {later[0]}" if later
                     else "bound by no section")
            faults.append(f"{name}:{line}: {used} is {where}")
        known |= own.keys()
    return faults


class SectionOrderTests(unittest.TestCase):
    def test_harness_sections_refer_only_back(self):
        faults = order_faults(harness_sections())
        self.assertEqual(faults, [], "\n" + "\n".join(faults))


class CheckerTests(unittest.TestCase):
    """The checker on small made-up sections."""

    def faults(self, first, second):
        return order_faults([("10_a.py", textwrap.dedent(first)),
                             ("20_b.py", textwrap.dedent(second))])

    def test_forward_references_are_found(self):
        later = "late = 1\ndef later_function(): pass\nclass Later: pass\n"
        cases = [
            ("at top level", "x = late\n", 1, "late"),
            ("in a function", "def f():\n    return later_function()\n",
             2, "later_function"),
            ("in a nested function",
             "def f():\n    def g():\n        return Later\n    return g\n",
             3, "Later"),
            ("in a default", "def f(x=late):\n    return x\n", 1, "late"),
            ("in a decorator", "@later_function\ndef f(): pass\n",
             1, "later_function"),
            ("in a base class", "class A(Later): pass\n", 1, "Later"),
            ("in a method", "class A:\n    def m(self):\n        return late\n",
             3, "late"),
            ("in a lambda", "f = lambda: late\n", 1, "late"),
            ("in a comprehension", "def f(xs):\n    return [late for x in xs]\n",
             2, "late"),
            ("declared global",
             "def f():\n    global late\n", 2, "late"),
            ("a class attribute does not reach a method",
             "class A:\n    late = 1\n    def m(self):\n        return late\n",
             4, "late"),
        ]
        for label, text, line, name in cases:
            with self.subTest(label):
                self.assertEqual(
                    self.faults(text, later),
                    [f"10_a.py:{line}: {name} is first bound in the later "
                     f"section 20_b.py"])

    def test_backward_own_local_and_builtin_names_pass(self):
        earlier = textwrap.dedent("""\
            import os as _os
            try:
                from nowhere import helper
            except ImportError:
                def helper(): pass
            TABLE = {}
            for _key in (): pass
            """)
        cases = [
            ("an earlier section's names",
             "def f():\n    return _os, helper, TABLE, _key\n"),
            ("its own names, used before they are bound",
             "def f():\n    return g()\ndef g():\n    return len([])\n"),
            ("parameters and locals that shadow later names",
             "def f(late):\n    Later = late\n    return Later\n"),
            ("comprehension variables",
             "def f(xs):\n    return {late: 1 for late in xs}\n"),
            ("an enclosing function's names",
             "def f():\n    late = 1\n    def g():\n        return late\n"
             "    return g\n"),
            ("a class body's own names",
             "class A:\n    late = 1\n    other = late\n"),
            ("exception names", "try:\n    pass\nexcept Exception as late:\n"
             "    print(late)\n"),
        ]
        for label, text in cases:
            with self.subTest(label):
                self.assertEqual(
                    order_faults([("00_e.py", earlier), ("10_a.py", text),
                                  ("20_b.py", "late = 1\nLater = 2\n")]),
                    [])

    def test_names_bound_nowhere_are_reported(self):
        self.assertEqual(self.faults("def f():\n    return missing\n", ""),
                         ["10_a.py:2: missing is bound by no section"])


if __name__ == "__main__":
    unittest.main()
