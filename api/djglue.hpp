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
inline py::object global(const char *module, const char *name) {
    return py::module_::import(module).attr(name);
}

// The built-in `name` (`len`, `super`, `property`, ...).
inline py::object builtin(const char *name) { return global("builtins", name); }

// The project's settings (django.conf.settings).
inline py::object settings() { return global("django.conf", "settings"); }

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
inline py::object tr_lazy(const char *text) {
    return global("django.utils.translation", "gettext_lazy")(text);
}

// Marks a text of a table for the catalog (`./corvel messages` collects
// it); it is translated where the table is read, by tr or tr_lazy.
constexpr const char *tr_noop(const char *text) { return text; }

// The same for a text with a count, in its singular and plural forms (the
// same text in Chinese); it is translated where it is read, by ngettext.
constexpr const char *tr_noop_plural(const char *singular, const char *) { return singular; }

// Whether the request is a GET.
inline bool is_get(py::handle request) {
    return py::str(request.attr("method")).equal(py::str("GET"));
}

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
inline py::object define_class(const py::module_ &module, const std::string &qualname,
                               py::tuple bases, py::dict ns) {
    ns["__module__"] = module.attr("__name__");
    ns["__qualname__"] = qualname;
    auto fill = py::cpp_function([ns](py::dict target) { target.attr("update")(ns); });
    std::string name = qualname.substr(qualname.rfind('.') + 1);
    return global("types", "new_class")(name, bases, py::dict(), fill);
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

// --- rules that several modules apply ----------------------------------------

// A stored value and its label (a text for the catalog, djglue::tr_noop),
// for a field's choices.
using Choice = std::pair<const char *, const char *>;

// The choices of a field: each value with its label, translated where shown.
template <std::size_t N>
py::list choices(const Choice (&table)[N]) {
    py::list list;
    for (const Choice &choice : table) {
        list.append(py::make_tuple(choice.first, tr_lazy(choice.second)));
    }
    return list;
}

// A record's title (its __str__), as the admin's pages, breadcrumbs and
// change history show it: the values of `fields` that are not empty, joined
// by " · "; a record with all of them empty is "#" and its id.
inline py::str record_title(py::handle record, const std::vector<const char *> &fields) {
    py::list parts;
    for (const char *field : fields) {
        py::object value = record.attr(field);
        if (!value.is_none() && py::bool_(py::str(value))) {
            parts.append(py::str(value));
        }
    }
    if (py::len(parts) == 0) {
        return py::str("#{}").format(record.attr("pk"));
    }
    return py::str(" · ").attr("join")(parts);
}

// The most characters that column `field` of `model` holds.
inline size_t column_width(py::handle model, const char *field) {
    return model.attr("_meta").attr("get_field")(field).attr("max_length").cast<size_t>();
}

// Text that the database can store: JSON's \u escapes and form fields can
// spell lone surrogates, which no UTF-8 column takes, and the NUL character,
// which PostgreSQL refuses in any text (even one it only compares). The
// text's UTF-8 form is the one the interpreter keeps with it; a lone
// surrogate has none, and NUL is the only character whose form holds a zero
// byte.
inline bool is_storable_text(py::handle value) {
    auto utf8 = utf8_view(value);
    return utf8 && utf8->find('\0') == std::string_view::npos;
}

// Whether `value`, read as the integer field `field` reads it (a relation as
// its target), is a whole number beyond 64 bits: no column holds one, and
// SQLite refuses to bind one. Values the field does not read as a whole
// number are left to the field's own checks.
inline bool beyond_integer_column(py::handle field, py::handle value) {
    py::object target = py::reinterpret_borrow<py::object>(field);
    while (py::hasattr(target, "target_field")) {
        target = target.attr("target_field");
    }
    py::object ranges = global("django.db.backends.base.operations", "BaseDatabaseOperations")
                            .attr("integer_field_ranges");
    if (!py::bool_(ranges.attr("__contains__")(target.attr("get_internal_type")()))) {
        return false;
    }
    py::object number;
    try {
        number = target.attr("to_python")(value);
    } catch (py::error_already_set &e) {
        if (!e.matches(global("django.core.exceptions", "ValidationError"))) {
            throw;
        }
        // Digits alone that the field refuses are more than the interpreter
        // converts to a number (thousands of them).
        auto text = utf8_view(value);
        return text && !text->empty() &&
               text->find_first_not_of("0123456789") == std::string_view::npos;
    }
    if (!py::isinstance<py::int_>(number)) {
        return false;
    }
    py::int_ limit = py::int_(1).attr("__lshift__")(63);
    return number >= limit || number < -limit;
}

// Searches hold at most kSearchWords words (blanks split them) of at most
// kSearchWordLength characters: each word is one more condition on every
// searched column, and a thousand of them overflow the database's expression
// tree. search_refusal gives the message that answers a longer search, or
// None for one within the limits.
constexpr size_t kSearchWords = 10;
constexpr size_t kSearchWordLength = 100;

inline py::object search_refusal(py::handle text) {
    py::list words = text.attr("split")();
    bool too_long = py::len(words) > kSearchWords;
    for (py::handle word : words) {
        too_long = too_long || py::len(word) > kSearchWordLength;
    }
    if (!too_long) {
        return py::none();
    }
    return tr("搜索条件过长：最多%(words)s个词，每个词最多%(length)s个字符。")
        .attr("__mod__")(py::dict("words"_a = kSearchWords, "length"_a = kSearchWordLength));
}

// A name is shown on pages, in listings and in the log: control characters
// (C0, DEL, C1) in it could forge lines there. The validator that refuses
// them, with `message`, for a name field's validators (forms run them).
inline py::object control_characters_refused(py::object message) {
    return global("django.core.validators", "RegexValidator")(R"([\x00-\x1f\x7f-\x9f])", "message"_a = message,
                                                              "code"_a = "invalid", "inverse_match"_a = true);
}

// `value` as text on one line, for a message that shows what a client or a
// person wrote (a host name): it cannot forge further lines (or e-mail
// headers), nor carry the control characters (a terminal's escapes) that a
// mail reader would pass on. None is "".
inline py::str one_line(py::handle value) {
    if (value.is_none()) {
        return py::str("");
    }
    py::str joined = py::str(" ").attr("join")(py::str(value).attr("split")());
    return global("re", "sub")("[\\x00-\\x1f\\x7f-\\x9f]", "", joined);
}

// The request's address, the one the lockout, the sign-in log and the log's
// refusals name: the connection's, or the client's that a trusted proxy
// forwards (server.middleware.ForwardedForMiddleware). None when there is none.
inline py::object client_address(py::handle request) {
    return global("axes.helpers", "get_client_ip_address")(request);
}

// Whether the request was routed to an endpoint of the remote-desktop client
// (to `endpoint` of them, when one is named): server/urls.py names each such
// route "client_" and the view's name. The one test of "is this a client
// request" for the modules; a request not yet routed is none.
inline bool is_client_endpoint(py::handle request, const char *endpoint = "") {
    py::object match = py::getattr(request, "resolver_match", py::none());
    if (match.is_none() || match.attr("url_name").is_none()) {
        return false;
    }
    py::str name = match.attr("url_name");
    std::string prefix = std::string("client_") + endpoint;
    return *endpoint ? name.equal(py::str(prefix)) : name.attr("startswith")(prefix).cast<bool>();
}

// The models whose rows a database holds: every managed, non-proxy one (the
// auto-created many-to-many tables too), in the order of their tables. What
// a backup counts and a move copies.
inline py::list stored_models() {
    py::list stored;
    for (py::handle model : global("django.apps", "apps").attr("get_models")("include_auto_created"_a = true)) {
        py::object meta = model.attr("_meta");
        if (meta.attr("managed").cast<bool>() && !meta.attr("proxy").cast<bool>()) {
            stored.append(model);
        }
    }
    stored.attr("sort")("key"_a = global("operator", "attrgetter")("_meta.db_table"));
    return stored;
}

// Rows per table of database `alias`, for the stored models whose table
// exists there, by table name in sorted order. What a backup's manifest
// records and a move compares.
inline py::dict record_counts(const std::string &alias) {
    py::object connection = global("django.db", "connections")[py::str(alias)];
    py::object tables = global("builtins", "set")(connection.attr("introspection").attr("table_names")());
    py::dict counts;
    for (py::handle model : stored_models()) {
        py::object table = model.attr("_meta").attr("db_table");
        if (tables.contains(table)) {
            counts[table] = model.attr("_base_manager").attr("using")(alias).attr("count")().cast<long long>();
        }
    }
    return counts;
}

// The migrations of this code not yet applied to database `alias`, in the
// order `migrate` would apply them.
inline py::list unapplied_migrations(const char *alias = "default") {
    py::object executor = global("django.db.migrations.executor", "MigrationExecutor")(
        global("django.db", "connections")[py::str(alias)]);
    return executor.attr("migration_plan")(executor.attr("loader").attr("graph").attr("leaf_nodes")());
}

// A database connection added at run time under `alias` with the settings
// `database` (a move's target, a backup's snapshot reader); closed and gone
// again when the scope ends.
class ExtraConnection {
  public:
    ExtraConnection(const char *alias, py::dict database) : alias_(alias) {
        global("django.db", "connections").attr("databases")[alias_] = database;
    }
    ~ExtraConnection() {
        py::object connections = global("django.db", "connections");
        try {
            connections[alias_].attr("close")();
            connections.attr("__delitem__")(alias_);
        } catch (py::error_already_set &) {
            // Never connected: nothing to close.
        }
        try {
            connections.attr("databases").attr("pop")(alias_, py::none());
        } catch (py::error_already_set &) {
        }
    }
    ExtraConnection(const ExtraConnection &) = delete;
    ExtraConnection &operator=(const ExtraConnection &) = delete;

  private:
    const char *alias_;
};

}  // namespace djglue
