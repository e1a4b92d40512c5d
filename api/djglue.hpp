// Glue that the extension modules of the `api` package share: reading names,
// building classes the way a class statement does, attaching C++ functions as
// methods and views, running code in a transaction. At the end, under their
// own heading, the rules that more than one module applies to requests and
// records.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace py = pybind11;
using namespace pybind11::literals;

namespace djglue {

// Name `name` of `module` (`from module import name`), read at call time as
// Python code reads a global: a test or a later import that rebinds it is
// seen.
inline py::object global(const char *module, const char *name) { return py::module_::import(module).attr(name); }

// A record class of the app (`api.models`), read at call time:
// djglue::model("CorveDevice").
inline py::object model(const char *name) { return global("api.models", name); }

// A value of the project's settings (django.conf.settings), read at call
// time: djglue::setting("CORVEL_ONLINE_SECONDS").
inline py::object setting(const char *name) { return global("django.conf", "settings").attr(name); }

// The built-in `name` (`len`, `super`, `property`, ...).
inline py::object builtin(const char *name) { return global("builtins", name); }

// Text shown to people, in the language of the request being answered
// (Django's gettext). The messages are written in Chinese, the server's own
// language; the catalogs under locale/ give them in the others. A message
// with values names them (%(count)s) and is filled with `%` after
// translation, so a translation may order them as its language does.
inline py::str tr(const char *text) { return global("django.utils.translation", "gettext")(text); }

// `text` translated, with `values` filled in by name.
inline py::str tr_with(const char *text, py::dict values) { return tr(text).attr("__mod__")(values); }

// The same, translated where it is shown rather than now: for texts fixed
// when a module is imported (a field's label, a column's heading).
inline py::object tr_lazy(const char *text) { return global("django.utils.translation", "gettext_lazy")(text); }

// The same with `values` filled in by name after translation.
inline py::object tr_lazy_with(const char *text, py::dict values) {
    py::cpp_function shown([text, values] { return tr_with(text, values); });
    return global("django.utils.functional", "lazy")(shown, builtin("str"))();
}

// Marks a text of a table for the catalog (`./corvel messages` collects
// it); it is translated where the table is read, by tr or tr_lazy.
constexpr const char *tr_noop(const char *text) { return text; }

// The same for a text with a count, in its singular and plural forms (the
// same text in Chinese); it is translated where it is read, by ngettext.
constexpr const char *tr_noop_plural(const char *singular, const char *) { return singular; }

// Whether the request is a GET.
inline bool is_get(py::handle request) { return py::str(request.attr("method")).equal(py::str("GET")); }

// Binds `from module import name` in `into` and returns the object.
inline py::object bind_from(py::module_ &into, const char *module, const char *name) {
    py::object value = global(module, name);
    into.attr(name) = value;
    return value;
}

// Binds `import module` in `into` under the module's last name.
inline py::object bind_module(py::module_ &into, const char *module, const char *as) {
    py::object value = py::module_::import(module);
    into.attr(as) = value;
    return value;
}

// `from module import *` for a module without `__all__`: every name that does
// not begin with an underscore.
inline void import_star(py::module_ &into, const char *module) {
    py::dict names = py::module_::import(module).attr("__dict__");
    for (auto item : names) {
        std::string key = py::str(item.first);
        if (!key.empty() && key[0] != '_') {
            into.attr(item.first) = item.second;
        }
    }
}

// The UTF-8 form that the interpreter keeps with a text, or nothing when
// `value` is not text or has no such form (a text holding a lone surrogate).
// The view lives as long as the text object does.
inline std::optional<std::string_view> utf8_view(py::handle value) {
    if (!py::isinstance<py::str>(value)) {
        return std::nullopt;
    }
    try {
        return py::cast<std::string_view>(value);
    } catch (const py::cast_error &) {
        return std::nullopt;
    }
}

// Creates a class as a class statement in module `module` would: the
// metaclass is resolved from the bases (a Django model gets ModelBase, an
// admin class MediaDefiningClass), and `__module__` / `__qualname__` are set so
// that Django files models under the app that holds the module and migrations
// can import the class again.
inline py::object define_class(const py::module_ &module, const std::string &qualname, py::tuple bases, py::dict ns) {
    ns["__module__"] = module.attr("__name__");
    ns["__qualname__"] = qualname;
    auto fill = py::cpp_function([ns](py::dict target) { target.attr("update")(ns); });
    std::string name = qualname.substr(qualname.rfind('.') + 1);
    return global("types", "new_class")(name, bases, py::dict(), fill);
}

// An inner `class Meta:` of class `owner`, holding the given options.
inline py::object define_meta(const py::module_ &module, const std::string &owner, py::dict options) {
    return define_class(module, owner + ".Meta", py::tuple(), std::move(options));
}

// Attaches `f` to `cls` as method `name`, as pybind11's class_::def does:
// `self` is bound on attribute access. The sibling is the class's own entry of
// that name, so an inherited Python method (AbstractBaseUser.has_perm, say) is
// overridden rather than overloaded.
template <typename F, typename... Extra>
void def_method(py::object cls, const char *name, F &&f, const Extra &...extra) {
    py::object own = cls.attr("__dict__").attr("get")(name);
    py::cpp_function method(std::forward<F>(f), py::name(name), py::is_method(cls), py::sibling(own), extra...);
    py::setattr(cls, name, method);
}

// `f(self, request, username, password, **kwargs)` as the `authenticate` of
// the authentication backend class `backend`. Django binds the credentials
// to the method's signature, which the interpreter reads from the first line
// of a compiled function's documentation (it has no other).
template <typename F>
void def_authenticate(py::object backend, F &&f, const char *summary) {
    py::options options;
    options.disable_function_signatures();
    std::string doc =
        std::string("authenticate(self, request, username=None, password=None, **kwargs)\n--\n\n") + summary;
    def_method(backend, "authenticate", std::forward<F>(f), doc.c_str(), py::arg("request"),
               py::arg("username") = py::none(), py::arg("password") = py::none());
}

// Connects `receiver(sender, **kwargs)` to the Django signal `signal`, once
// (`name`, within `into`, is its dispatch uid). In debug mode Django reads a
// receiver's signature to check that it takes **kwargs, and a C++ function
// has none; so the receiver is an object of a small class named `name`
// whose call is the function and which declares that signature.
template <typename F>
void connect_receiver(const py::module_ &into, py::object signal, const std::string &name, F &&receiver) {
    py::object inspect = py::module_::import("inspect");
    py::object Parameter = inspect.attr("Parameter");
    py::list parameters;
    parameters.append(Parameter("sender", Parameter.attr("POSITIONAL_OR_KEYWORD")));
    parameters.append(Parameter("kwargs", Parameter.attr("VAR_KEYWORD")));
    py::dict ns;
    ns["__call__"] =
        builtin("staticmethod")(py::cpp_function(std::forward<F>(receiver), py::name(name.c_str()), py::arg("sender")));
    ns["__signature__"] = inspect.attr("Signature")(parameters);
    py::object callable = define_class(into, name, py::tuple(), ns)();
    signal.attr("connect")(callable, "weak"_a = false,
                           "dispatch_uid"_a = py::str(into.attr("__name__")) + py::str("." + name));
}

// A module-level view function `name(request)`; returns the bound function so
// it can be wrapped (csrf_exempt, login_required).
template <typename F>
py::object def_view(py::module_ &m, const char *name, F &&f) {
    m.def(name, std::forward<F>(f), py::arg("request"));
    return m.attr(name);
}

// `function` as a callable that carries attributes, its `__name__` and the
// options the framework reads from a function (an admin action's label, a
// list column's heading): a compiled function takes no attributes, a
// partial of it does.
inline py::object with_attributes(py::cpp_function function, const char *name, const py::dict &attributes) {
    py::object callable = global("functools", "partial")(std::move(function));
    callable.attr("__name__") = name;
    for (auto item : attributes) {
        py::setattr(callable, item.first, item.second);
    }
    return callable;
}

// Raises the Python exception `type(args...)`.
template <typename... Args>
[[noreturn]] void raise(py::handle type, Args &&...args) {
    py::object exc = type(std::forward<Args>(args)...);
    PyErr_SetObject(type.ptr(), exc.ptr());
    throw py::error_already_set();
}

// A management command's refusal: one line on standard error, exit status 1.
[[noreturn]] inline void command_error(const std::string &message) {
    raise(global("django.core.management.base", "CommandError"), message);
}

// Runs `body()` inside `transaction.atomic()` (on database `alias`): a
// savepoint when a transaction is already open, so a failed statement can be
// rolled back and answered without breaking the request's transaction; one
// transaction of its own when none is (a management command). The exception
// propagates.
template <typename F>
auto atomic(F &&body, const char *alias = "default") -> decltype(body()) {
    py::object block = global("django.db.transaction", "atomic")("using"_a = alias);
    block.attr("__enter__")();
    try {
        if constexpr (std::is_void_v<decltype(body())>) {
            body();
            block.attr("__exit__")(py::none(), py::none(), py::none());
        } else {
            auto result = body();
            block.attr("__exit__")(py::none(), py::none(), py::none());
            return result;
        }
    } catch (py::error_already_set &e) {
        // An exception raised from C++ (djglue::raise) has no traceback yet.
        py::object trace = e.trace() ? py::reinterpret_borrow<py::object>(e.trace()) : py::none();
        block.attr("__exit__")(e.type(), e.value(), trace);
        throw;
    } catch (...) {
        block.attr("__exit__")(py::handle(PyExc_Exception), py::none(), py::none());
        throw;
    }
}

}  // namespace djglue
