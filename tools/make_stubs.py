"""Writes api/<name>.pyi for every compiled module of the app (the MODULES of
CMakeLists.txt), so that their surface can be read without the C++: the
module's names (what it imports from elsewhere as re-exports), its classes
with their bases, methods, properties and attributes, its functions with the
signatures pybind11 records on the first line of their documentation
(overloads as @overload) and its constants with their types. The records made
from C++ list their fields as attributes typed by the field's kind.

The output depends only on the built modules (names sorted, a record's
fields in their order, no addresses, no defaults' values), so that tests/test_stubs.py can make the stubs anew
and compare them with the committed ones.

    /usr/bin/python3 tools/make_stubs.py [DIRECTORY]     (./corvel stubs)

writes into DIRECTORY (api/ by default), under the project's settings.
"""
import builtins
import functools
import importlib
import inspect
import keyword
import os
import re
import sys
import types
import typing
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
HEADER = "# Made by ./corvel stubs from the built module; do not edit.\n"

# Members that every class has, or that Django's metaclasses add to a record,
# an admin class, a form or a serializer: not the module's own surface.
FRAMEWORK_MEMBERS = {
    "__module__", "__qualname__", "__doc__", "__dict__", "__weakref__", "__slotnames__",
    "__abstractmethods__", "_abc_impl", "_meta", "DoesNotExist", "MultipleObjectsReturned",
    "base_fields", "declared_fields", "_declared_fields",
}

# Class attributes that a library replaces on first use, typed as the library
# declares them whichever state the process is in: drf-spectacular imports
# an extension's `target_class`, given as a dotted name, when it first
# builds a schema.
LATE_BOUND = {("drf_spectacular.plumbing.OpenApiGeneratorExtension", "target_class"): "str | type | None"}

# The type of a record's attribute, by the kind of its field.
FIELD_TYPES = {
    "AutoField": "int", "BigAutoField": "int", "SmallAutoField": "int", "IntegerField": "int",
    "BigIntegerField": "int", "SmallIntegerField": "int", "PositiveIntegerField": "int",
    "PositiveSmallIntegerField": "int", "PositiveBigIntegerField": "int",
    "CharField": "str", "TextField": "str", "SlugField": "str", "EmailField": "str", "URLField": "str",
    "GenericIPAddressField": "str", "IPAddressField": "str", "FilePathField": "str",
    "BooleanField": "bool", "NullBooleanField": "bool", "FloatField": "float", "BinaryField": "bytes",
    "DateTimeField": "datetime.datetime", "DateField": "datetime.date", "TimeField": "datetime.time",
    "DurationField": "datetime.timedelta", "DecimalField": "decimal.Decimal", "UUIDField": "uuid.UUID",
}

SIGNATURE = re.compile(r"^(?P<name>\w*)\((?P<params>.*)\)(?:\s*->\s*(?P<returns>.+))?$")
OVERLOAD = re.compile(r"^\d+\. (.*)$")
IDENTIFIER = re.compile(r"[A-Za-z_][\w.]*")


def module_names():
    """The compiled modules, as CMakeLists.txt lists them."""
    text = (ROOT / "CMakeLists.txt").read_text()
    return re.search(r"set\(MODULES([^)]*)\)", text).group(1).split()


def source_summary(name):
    """The first sentence of the comment that opens the module's source (its
    folder's header, or its one file), without the leading "api.<name>:"."""
    for path in (ROOT / "api" / name / f"{name}.hpp", ROOT / "api" / f"{name}.cpp"):
        if path.exists():
            break
    else:
        return ""
    paragraph = []
    for line in path.read_text().splitlines():
        if not line.startswith("//") or line.strip() == "//":
            break
        paragraph.append(line[2:].strip())
    text = " ".join(paragraph)
    text = re.sub(rf"^api\.{name}(, the module)?:\s*", "", text)
    sentence = re.split(r"(?<=\.)\s", text, maxsplit=1)[0]
    return sentence[:1].upper() + sentence[1:]


def split_top_level(text, separator=","):
    """`text` split at each `separator` outside brackets and quotes."""
    parts, depth, quote, start = [], 0, None, 0
    for i, char in enumerate(text):
        if quote:
            if char == quote and text[i - 1] != "\\":
                quote = None
        elif char in "'\"":
            quote = char
        elif char in "([{<":
            depth += 1
        elif char in ")]}>" and not (char == ">" and text[i - 1] == "-"):
            depth -= 1
        elif char == separator and depth == 0:
            parts.append(text[start:i])
            start = i + 1
    parts.append(text[start:])
    return [part.strip() for part in parts if part.strip()]


def docstring(text, indent):
    """`text` as the docstring lines of a body indented by `indent`."""
    text = inspect.cleandoc(text or "").strip()
    if not text:
        return []
    text = text.replace("\\", "\\\\").replace('"""', '\\"\\"\\"')
    if text.endswith('"'):
        text = text[:-1] + '\\"'
    lines = text.splitlines()
    if len(lines) == 1:
        return [f'{indent}"""{text}"""']
    return [f'{indent}"""{lines[0]}'] + [f"{indent}{line}".rstrip() for line in lines[1:]] + [f'{indent}"""']


def innermost(function):
    """The function under decorators (`__wrapped__`) and partials."""
    seen = set()
    while id(function) not in seen:
        seen.add(id(function))
        if isinstance(function, functools.partial):
            function = function.func
        elif isinstance(function, (staticmethod, classmethod)):
            function = function.__func__
        elif getattr(function, "__wrapped__", None) is not None:
            function = function.__wrapped__
        elif type(function).__name__ == "instancemethod":
            function = function.__func__
    return function


def reached(root, path):
    """The attribute `path` (dotted) of `root`, or None."""
    for part in path:
        root = getattr(root, part, None)
    return root


def is_compiled(function):
    return isinstance(function, types.BuiltinFunctionType) or type(function).__name__ == "instancemethod"


class Stub:
    """The stub of one module: its imports and its lines."""

    def __init__(self, module):
        self.module = module
        self.name = module.__name__
        self.namespace = {key: value for key, value in vars(module).items() if not key.startswith("__")}
        # Each name the stub imports: ((module, name, or None for the module
        # itself), the object it names).
        self.imports = {}

    # Names of types -------------------------------------------------------

    def bind(self, want, line, value):
        """The name under which `value` is known in the stub: `want` when the
        module itself binds it so or nothing else has taken it, else an alias."""
        if self.namespace.get(want) is value:
            return want
        for key, bound in sorted(self.namespace.items()):
            if bound is value and value is not None:
                return key
        alias = want
        if alias in self.namespace or (alias in self.imports and self.imports[alias][1] is not value):
            alias = "_" + line[0].replace(".", "_") + "_" + want
        self.imports.setdefault(alias, (line, value))
        return alias

    def module_prefix(self, dotted):
        """An expression naming the module `dotted` (for `datetime.date`)."""
        if "." in dotted:  # `import a.b`, which binds `a`
            self.imports.setdefault(dotted, ((dotted, None), importlib.import_module(dotted)))
            return dotted
        return self.bind(dotted, (dotted, None), importlib.import_module(dotted))

    def typing_name(self, name):
        return self.bind(name, ("typing", name), getattr(typing, name))

    def class_name(self, cls):
        """An expression for the class `cls`: the name its module gives it
        (imported when that is another module), else that of the first of
        its bases that has one."""
        for candidate in cls.__mro__:
            if candidate is type(None):
                return "None"
            if candidate.__module__ == "builtins":
                return candidate.__qualname__
            top, *rest = candidate.__qualname__.split(".")
            if candidate.__module__ == self.name:
                if reached(self.namespace.get(top), rest) is candidate:
                    return candidate.__qualname__
                continue
            value = getattr(sys.modules.get(candidate.__module__), top, None)
            if value is not None and reached(value, rest) is candidate:
                return ".".join([self.bind(top, (candidate.__module__, top), value), *rest])
        return "object"

    def value_type(self, value):
        """The type of a constant, as a stub writes it."""
        if value is None:
            return "None"
        if isinstance(value, type):
            return f"type[{self.class_name(value)}]"
        if isinstance(value, (tuple, list, set, frozenset)):
            inner = sorted({self.value_type(item) for item in value})
            element = inner[0] if len(inner) == 1 else self.typing_name("Any")
            if isinstance(value, tuple):
                return f"tuple[{element}, ...]" if value else "tuple[()]"
            return f"{self.class_name(type(value))}[{element}]"
        if isinstance(value, dict):
            keys = sorted({self.value_type(key) for key in value})
            values = sorted({self.value_type(item) for item in value.values()})
            any_type = self.typing_name("Any")
            return (f"{self.class_name(type(value))}[{keys[0] if len(keys) == 1 else any_type}, "
                    f"{values[0] if len(values) == 1 else any_type}]")
        return self.class_name(type(value))

    def annotation(self, text):
        """A type of pybind11's signature, its names known to the stub."""
        def name(match):
            word = match.group(0)
            if word in ("None", "...") or hasattr(builtins, word) or keyword.iskeyword(word):
                return word
            if "." not in word and hasattr(typing, word):
                return self.typing_name(word)
            if word.startswith(self.name + "."):
                return word[len(self.name) + 1:]
            if "." in word:
                return self.module_prefix(word.rsplit(".", 1)[0]) + "." + word.rsplit(".", 1)[1]
            return self.typing_name("Any")
        return IDENTIFIER.sub(name, text)

    # Functions ------------------------------------------------------------

    def signatures(self, function):
        """[(parameters, returns, documentation)] of a compiled function, one
        per overload; None when its documentation records no signature."""
        text = function.__doc__ or ""
        lines = text.splitlines()
        if not lines or not SIGNATURE.match(lines[0]):
            return None
        if len(lines) > 1 and lines[1].strip() == "Overloaded function.":
            found, current = [], None
            for line in lines[2:]:
                numbered = OVERLOAD.match(line)
                if numbered and SIGNATURE.match(numbered.group(1)):
                    current = [numbered.group(1), []]
                    found.append(current)
                elif current:
                    current[1].append(line)
            return [self.parse(head, "\n".join(body)) for head, body in found]
        body = lines[1:]
        if body and body[0].strip() == "--":  # a signature written by hand
            body = body[1:]
        return [self.parse(lines[0], "\n".join(body))]

    def parse(self, head, documentation):
        match = SIGNATURE.match(head)
        parameters = []
        for parameter in split_top_level(match.group("params")):
            left, equals, _ = parameter.partition("=")
            name, colon, kind = left.partition(":")
            name = name.strip()
            text = name
            if colon and not (name == "self" and not parameters):
                text += ": " + self.annotation(kind.strip())
            if equals:
                text += " = ..." if ":" in text else "=..."
            parameters.append(text)
        returns = self.annotation(match.group("returns").strip()) if match.group("returns") else None
        return parameters, returns, documentation

    def python_parameters(self, function):
        """The parameters of a Python function, without annotations and with
        `...` for their defaults."""
        try:
            signature = inspect.signature(function)
        except (TypeError, ValueError):
            return None
        parameters, items = [], list(signature.parameters.values())
        for i, parameter in enumerate(items):
            before = items[i - 1].kind if i else None
            if parameter.kind == parameter.KEYWORD_ONLY and before not in (parameter.KEYWORD_ONLY,
                                                                           parameter.VAR_POSITIONAL):
                parameters.append("*")
            text = {parameter.VAR_POSITIONAL: "*", parameter.VAR_KEYWORD: "**"}.get(parameter.kind, "")
            text += parameter.name
            if parameter.default is not parameter.empty:
                text += "=..."
            parameters.append(text)
            after = items[i + 1].kind if i + 1 < len(items) else None
            if parameter.kind == parameter.POSITIONAL_ONLY and after != parameter.POSITIONAL_ONLY:
                parameters.append("/")
        return parameters

    def function(self, name, value, indent, decorator=None):
        """The def (or defs, for overloads) of `value` as `name`."""
        method = type(value).__name__ == "instancemethod"
        target = innermost(value)
        found = self.signatures(target) if is_compiled(target) else None
        if found is None:
            parameters = None if is_compiled(target) else self.python_parameters(target)
            if parameters is None:
                # Compiled where pybind11 was told to record no signature.
                any_type = self.typing_name("Any")
                parameters = ["self"] * method + [f"*args: {any_type}", f"**kwargs: {any_type}"]
                found = [(parameters, any_type, target.__doc__ if is_compiled(target) else "")]
            else:
                found = [(parameters, None, "")]
        lines = []
        for parameters, returns, documentation in found:
            if len(found) > 1:
                lines.append(f"{indent}@{self.typing_name('overload')}")
            if decorator:
                lines.append(f"{indent}@{decorator}")
            head = f"{indent}def {name}({', '.join(parameters)})" + (f" -> {returns}" if returns else "")
            body = docstring(documentation, indent + "    ")
            lines += [head + ": ..."] if not body else [head + ":"] + body
        return lines

    # Classes --------------------------------------------------------------

    def is_framework_made(self, value):
        """A Python callable or descriptor that Django or a library defines."""
        if isinstance(value, property):
            value = value.fget
        if isinstance(value, functools.partialmethod):
            return True
        if isinstance(value, (types.FunctionType, types.MethodType)):
            return not (value.__module__ or "").startswith("api.")
        module = type(value).__module__
        return module.startswith("django.db.models.")

    def record_fields(self, cls, indent):
        """The fields and managers of a record, as attributes."""
        from django.db.models import Manager as manager_class
        lines = []
        for field in [*cls._meta.local_fields, *cls._meta.local_many_to_many]:
            kind = type(field).__name__
            if field.many_to_many:
                line = f"{field.name}: {self.class_name(manager_class)}"
                comment = f"{kind} to {field.related_model.__name__}"
            elif field.is_relation:
                related = self.class_name(field.related_model)
                if field.null:
                    related += " | None"
                id_type = self.field_type(field.target_field.get_internal_type(), field.null)
                lines.append(f"{indent}{field.name}: {related}  # {kind}")
                line = f"{field.attname}: {id_type}"
                comment = f"{kind}'s key"
            else:
                line = f"{field.name}: {self.field_type(field.get_internal_type(), field.null)}"
                comment = kind
            lines.append(f"{indent}{line}  # {comment}")
        for manager in cls._meta.managers:
            if manager.name not in vars(cls):
                continue
            line = f"{indent}{manager.name}: {self.class_name(type(manager))}"
            queryset = getattr(type(manager), "_queryset_class", None)
            shown = self.class_name(queryset) if queryset is not None else ""
            if queryset is not None and queryset.__module__ == self.name and shown == queryset.__qualname__:
                line += f"  # with the methods of {shown}"
            lines.append(line)
        return lines

    def field_type(self, internal, null):
        text = FIELD_TYPES.get(internal)
        if text is None:
            text = self.typing_name("Any")
        elif "." in text:
            text = self.module_prefix(text.rsplit(".", 1)[0]) + "." + text.rsplit(".", 1)[1]
        return text + " | None" if null and text != "Any" else text

    def klass(self, name, cls, indent):
        bases = [self.class_name(base) for base in cls.__bases__]
        bases = [base for base in bases if base != "object"]
        lines = [f"{indent}class {name}" + (f"({', '.join(bases)})" if bases else "") + ":"]
        inner = indent + "    "
        body = []
        own_doc = vars(cls).get("__doc__")
        is_record = hasattr(cls, "_meta") and hasattr(cls._meta, "local_fields")
        if isinstance(own_doc, str) and not (is_record and re.fullmatch(rf"{cls.__name__}\(.*\)", own_doc)):
            body += docstring(own_doc, inner)
        if is_record:
            body += self.record_fields(cls, inner)
        declared = vars(cls).get("_declared_fields", vars(cls).get("base_fields"))
        if isinstance(declared, dict):
            body += [f"{inner}{field}: {self.class_name(type(value))}  # a declared field"
                     for field, value in declared.items()]
        attributes, classes, functions = [], [], []
        for key, value in sorted(vars(cls).items()):
            if key in FRAMEWORK_MEMBERS or self.is_framework_made(value):
                continue
            late = [LATE_BOUND.get((f"{base.__module__}.{base.__qualname__}", key)) for base in cls.__mro__[1:]]
            if any(late):
                attributes.append(f"{inner}{key}: {next(filter(None, late))}")
                continue
            if isinstance(value, type):
                if value.__qualname__ == f"{cls.__qualname__}.{key}":
                    classes += self.klass(key, value, inner)
                elif not key.startswith("_"):
                    attributes.append(f"{inner}{key}: {self.value_type(value)}")
            elif isinstance(value, property):
                functions += self.function(key, value.fget, inner, "property")
                if value.fset is not None:
                    functions += self.function(key, value.fset, inner, f"{key}.setter")
            elif isinstance(value, staticmethod):
                functions += self.function(key, value, inner, "staticmethod")
            elif isinstance(value, classmethod):
                functions += self.function(key, value, inner, "classmethod")
            elif isinstance(value, functools.partial) or isinstance(value, types.BuiltinFunctionType):
                # Not bound to the instance: called as it is stored.
                functions += self.function(key, value, inner, "staticmethod")
            elif type(value).__name__ == "instancemethod" or isinstance(value, types.FunctionType):
                functions += self.function(key, value, inner)
            elif not key.startswith("_"):
                attributes.append(f"{inner}{key}: {self.value_type(value)}")
        body += attributes + classes + functions
        return lines + (body or [f"{inner}..."])

    # The module -----------------------------------------------------------

    def make(self):
        constants, functions, classes = [], [], []
        for key, value in sorted(self.namespace.items()):
            if isinstance(value, types.ModuleType):
                parent, _, child = value.__name__.rpartition(".")
                line = (parent, child) if parent else (value.__name__, None)
                self.imports[key] = (line, value)
                continue
            home = getattr(value, "__module__", None) if (isinstance(value, type) or callable(value)) else None
            own_name = getattr(value, "__qualname__", getattr(value, "__name__", key))
            if isinstance(home, str) and home != self.name and "." not in own_name and \
                    getattr(sys.modules.get(home), own_name, None) is value:
                # A name the module takes from another: re-exported.
                self.imports[key] = ((home, own_name), value)
                continue
            if isinstance(value, type) and value.__module__ == self.name and value.__qualname__ == key:
                classes += [""] + self.klass(key, value, "")
            elif callable(value) and not isinstance(value, type) and (
                    is_compiled(innermost(value)) or isinstance(innermost(value), types.FunctionType)):
                functions += self.function(key, value, "")
            else:
                constants.append(f"{key}: {self.value_type(value)}")
        summary = (self.module.__doc__ or "").strip().splitlines()[:1] or [source_summary(self.name.split(".")[-1])]
        out = docstring(summary[0], "")
        out.append(HEADER.rstrip())
        text = "\n".join(constants + functions + classes)
        words = IDENTIFIER.findall(text)
        used = {".".join(word.split(".")[:n]) for word in words for n in range(1, word.count(".") + 2)}
        imports = []
        for alias, ((module, name), _) in self.imports.items():
            if alias not in self.namespace and alias not in used:
                continue  # taken for a type that a wider one then replaced
            if name is None:
                imports.append(f"import {module}" + (f" as {alias}" if alias != module or alias in self.namespace
                                                     else ""))
            else:
                imports.append(f"from {module} import {name}" + (f" as {alias}" if alias != name or alias in
                                                                 self.namespace else ""))
        out += sorted(imports)
        for block in (constants, functions):
            if block:
                out += [""] + block
        out += classes
        return "\n".join(out) + "\n"


def stub_text(name):
    """The stub of the compiled module api.<name>."""
    return Stub(importlib.import_module(f"api.{name}")).make()


def write_stubs(directory):
    """Writes <name>.pyi for every compiled module into `directory`; returns
    their paths."""
    directory = Path(directory)
    paths = []
    for name in module_names():
        path = directory / f"{name}.pyi"
        path.write_text(stub_text(name))
        paths.append(path)
    return paths


def main(arguments):
    if len(arguments) > 1 or arguments[:1] in (["-h"], ["--help"]):
        print(__doc__.strip())
        return 0 if arguments[:1] in (["-h"], ["--help"]) else 2
    sys.path.insert(0, str(ROOT))
    os.environ.setdefault("DJANGO_SETTINGS_MODULE", "server.settings")
    import django
    django.setup()
    for path in write_stubs(arguments[0] if arguments else ROOT / "api"):
        print(f"Wrote {path}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
