// Helpers that every extension module of the `api` package shares: importing
// names, building classes the way a class statement does, attaching C++
// functions as methods, properties and views, and reading request bodies.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace py = pybind11;
using namespace pybind11::literals;

namespace djglue {

// `from module import name`
inline py::object import_name(const char *module, const char *name) {
    return py::module_::import(module).attr(name);
}

// Binds `from module import name` in `into` and returns the object.
inline py::object bind_from(py::module_ &into, const char *module, const char *name) {
    py::object value = import_name(module, name);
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

// A module-level name of `module`, read at call time as Python code reads its
// globals (so a test or a later import that rebinds it is seen).
inline py::object module_global(const char *module, const char *name) {
    return py::module_::import(module).attr(name);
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
inline py::object define_class(const py::module_ &module, const std::string &qualname,
                               py::tuple bases, py::dict ns) {
    ns["__module__"] = module.attr("__name__");
    ns["__qualname__"] = qualname;
    auto fill = py::cpp_function([ns](py::dict target) { target.attr("update")(ns); });
    std::string name = qualname.substr(qualname.rfind('.') + 1);
    return import_name("types", "new_class")(name, bases, py::dict(), fill);
}

// An inner `class Meta:` of class `owner`, holding the given options.
inline py::object define_meta(const py::module_ &module, const std::string &owner,
                              py::dict options) {
    return define_class(module, owner + ".Meta", py::tuple(), std::move(options));
}

// Attaches `f` to `cls` as method `name`, as pybind11's class_::def does:
// `self` is bound on attribute access. The sibling is the class's own entry of
// that name, so an inherited Python method (AbstractBaseUser.has_perm, say) is
// overridden rather than overloaded.
template <typename F, typename... Extra>
void def_method(py::object cls, const char *name, F &&f, const Extra &...extra) {
    py::object own = cls.attr("__dict__").attr("get")(name);
    py::cpp_function method(std::forward<F>(f), py::name(name), py::is_method(cls),
                            py::sibling(own), extra...);
    py::setattr(cls, name, method);
}

// A read-only property `name` on `cls`.
template <typename F>
void def_property(py::object cls, const char *name, F &&fget) {
    py::cpp_function getter(std::forward<F>(fget), py::name(name), py::is_method(cls));
    py::setattr(cls, name, import_name("builtins", "property")(getter));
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
inline py::object with_attributes(py::cpp_function function, const char *name,
                                  const py::dict &attributes) {
    py::object callable = import_name("functools", "partial")(std::move(function));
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

// The request body parsed with the standard JSON reader from its bytes (UTF-8,
// UTF-16 or UTF-32, told apart by the first bytes).
inline py::object json_body_bytes(py::handle request) {
    return import_name("json", "loads")(request.attr("body"));
}

// The request body decoded as UTF-8 and then parsed as JSON.
inline py::object json_body_utf8(py::handle request) {
    py::object text = request.attr("body").attr("decode")("utf-8");
    return import_name("json", "loads")(text);
}

// Runs `body()` inside `transaction.atomic()`: a savepoint when a transaction
// is already open, so a failed statement can be rolled back and answered
// without breaking the request's transaction. The exception propagates.
template <typename F>
auto atomic(F &&body) -> decltype(body()) {
    py::object block = import_name("django.db.transaction", "atomic")();
    block.attr("__enter__")();
    try {
        auto result = body();
        block.attr("__exit__")(py::none(), py::none(), py::none());
        return result;
    } catch (py::error_already_set &e) {
        block.attr("__exit__")(e.type(), e.value(), e.trace());
        throw;
    } catch (...) {
        block.attr("__exit__")(import_name("builtins", "Exception"), py::none(), py::none());
        throw;
    }
}

// Connects `receiver(sender, **kwargs)` to the Django signal `signal` of
// `module`, once (the receiver's name is its dispatch uid). In debug mode
// Django reads a receiver's signature to check that it takes **kwargs, and a
// C++ function has none; so the receiver is an object of a small class whose
// call is the function and which declares that signature.
template <typename F>
void connect_receiver(const py::module_ &into, const char *module, const char *signal, F &&receiver) {
    py::object inspect = py::module_::import("inspect");
    py::object Parameter = inspect.attr("Parameter");
    py::list parameters;
    parameters.append(Parameter("sender", Parameter.attr("POSITIONAL_OR_KEYWORD")));
    parameters.append(Parameter("kwargs", Parameter.attr("VAR_KEYWORD")));
    std::string name = std::string("on_") + signal;
    py::dict ns;
    ns["__call__"] = import_name("builtins", "staticmethod")(
        py::cpp_function(std::forward<F>(receiver), py::name(name.c_str()), py::arg("sender")));
    ns["__signature__"] = inspect.attr("Signature")(parameters);
    py::object callable = define_class(into, name, py::tuple(), ns)();
    import_name(module, signal).attr("connect")(
        callable, "weak"_a = false,
        "dispatch_uid"_a = py::str(into.attr("__name__")) + py::str("." + name));
}

// `JsonResponse(data)`; keys are written in insertion order.
inline py::object json_response(const py::dict &data) {
    return import_name("django.http", "JsonResponse")(data);
}

// The moment from which a device counts as online: its update_time (the last
// heartbeat, a naive local time) is at or after it.
inline py::object online_since() {
    py::object datetime = py::module_::import("datetime");
    py::object seconds = import_name("django.conf", "settings").attr("CORVEL_ONLINE_SECONDS");
    return datetime.attr("datetime").attr("now")() - datetime.attr("timedelta")("seconds"_a = seconds);
}

}  // namespace djglue
