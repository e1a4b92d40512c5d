/*
 * Builds the API's view classes at run time and sets them on the module. For each view,
 * define_views hands a base class, a list of operations and a set of handlers to api_view, which
 * puts the shared options on the class, attaches the handlers and describes the operations. The
 * same list of operations feeds both the OpenAPI description and the choice of serializer for a
 * request's body. The serializers and the authentication, permission, throttle and paging classes
 * are looked up as module attributes, so they must be set before define_views runs.
 */
#include "restapi/restapi.hpp"

namespace restapi {

namespace {

// --- the views and their place in the schema -------------------------------------------

// The options every view of the API shares.
py::dict view_options(const py::module_ &m) {
    // Each call makes a new dict, because callers change it: api_view lays a view's own attributes
    // over it, and the Schema view swaps the renderer.
    py::dict options;
    // The order matters: the framework tries the classes in turn, and the first one's
    // authenticate_header decides whether a request without valid credentials is answered 401 or
    // 403.
    options["authentication_classes"] = py::make_tuple(
        m.attr("ApiKeyAuthentication"), djglue::global("rest_framework.authentication", "SessionAuthentication"));
    options["permission_classes"] = py::make_tuple(m.attr("ApiAccess"));
    options["throttle_classes"] = py::make_tuple(m.attr("ApiRateThrottle"));
    options["renderer_classes"] = py::make_tuple(djglue::global("rest_framework.renderers", "JSONRenderer"));
    options["parser_classes"] = py::make_tuple(djglue::global("rest_framework.parsers", "JSONParser"));
    // An instance, where the other options are classes: the framework's schema object is a
    // descriptor that binds to the view when it is read from it.
    options["schema"] = m.attr("ApiSchema")();
    options["metadata_class"] = m.attr("ApiMetadata");
    return options;
}

// An optional query parameter as the schema shows it. It parses and checks nothing: a filter works
// when the view's queryset code reads the same name.
py::object parameter(const char *name, py::object type, const char *description) {
    py::object OpenApiParameter = djglue::global("drf_spectacular.utils", "OpenApiParameter");
    return OpenApiParameter(name, type, "location"_a = OpenApiParameter.attr("QUERY"), "required"_a = false,
                            "description"_a = description);
}

// What one method of a view takes and gives, for the schema.
struct Operation {
    // In capitals, as request.method has it: api_view uses it as the key under which
    // get_serializer_class finds the body's serializer.
    const char *method;
    const char *summary;
    const char *description;
    py::object request;  // a serializer, or None
    int status;
    py::object reply;  // a serializer, or None for an empty reply
    py::list parameters;
    // Adds 409 to the refusals described; it changes nothing in how a request is handled.
    bool writes;
};

// Describes `operation` of `view` (drf-spectacular's extend_schema, scoped
// to the method): the reply, and the refusals it may meet.
void describe(const py::module_ &m, py::object view, const Operation &operation) {
    py::object error = m.attr("ErrorSerializer");
    py::dict responses;
    responses[py::int_(operation.status)] = operation.reply;
    for (int status : {400, 401, 403, 404, 429}) {
        responses[py::int_(status)] = error;
    }
    // A DELETE with status 204 that writes thus describes 204, 400, 401, 403, 404, 409 and 429.
    if (operation.writes) {
        responses[py::int_(409)] = error;
    }
    // A description of its own: the generator would take the handler's
    // docstring, which for a compiled function is its signature.
    py::dict options("methods"_a = py::make_tuple(operation.method), "summary"_a = operation.summary,
                     "description"_a = operation.description, "responses"_a = responses,
                     "parameters"_a = operation.parameters);
    // None is passed on and not left out: extend_schema takes it as "no body", while a missing
    // option lets the generator derive a body from the view's serializer.
    options["request"] = operation.request.is_none() ? py::object(py::none()) : operation.request;
    // Given a class, the decorator sets a new schema on it in place, built on the one already
    // there. So its result can be dropped, and describing POST after GET keeps both.
    djglue::global("drf_spectacular.utils", "extend_schema") (**options)(view);
}

// Refusals of the view as {"error": text} (the module's exception_handler).
void with_error_replies(const py::module_ &m, py::object view) {
    // Looked up once and held by the lambda, so a view keeps this handler even if the module's
    // attribute is replaced later.
    py::object handler = m.attr("exception_handler");
    djglue::def_method(view, "get_exception_handler", [handler](py::object) { return handler; });
}

// The view's class: a view of the framework (`base`, APIView or one of
// its generic views), the options every view shares and `attributes`.
struct Shape {
    py::object base;
    py::dict attributes;
};

// Starts with no serializer_class; a caller that needs one adds it to the attributes, as Overview
// does.
Shape plain() { return {djglue::global("rest_framework.views", "APIView"), py::dict()}; }

// A generic view of `kind` (rest_framework.generics) over the records of
// `serializer`; a list pages them by id.
Shape generic(const char *kind, py::object serializer, const py::module_ &m) {
    py::dict attributes("serializer_class"_a = serializer, "pagination_class"_a = m.attr("IdPagination"));
    return {djglue::global("rest_framework.generics", kind), attributes};
}

// Makes the view class and sets it on m as `name`. Each handler is a function from method() or
// hook() that takes the finished class and defines one method on it, so the class has to exist
// before they run.
template <typename... Handlers>
py::object api_view(py::module_ &m, const char *name, Shape shape, std::initializer_list<Operation> operations,
                    Handlers... handlers) {
    // The shape's entries win over the shared ones. They are copied into this new dict and
    // shape.attributes is left as it is, since copies of a Shape share one Python dict and
    // of_account serves four views.
    py::dict options = view_options(m);
    for (auto item : shape.attributes) {
        options[item.first] = item.second;
    }
    py::object view = djglue::define_class(m, name, py::make_tuple(shape.base), options);
    with_error_replies(m, view);
    (handlers(view), ...);
    // The serializer that checks each method's body (get_serializer_class).
    py::dict request_serializers;
    for (const Operation &operation : operations) {
        describe(m, view, operation);
        if (!operation.request.is_none()) {
            request_serializers[operation.method] = operation.request;
        }
    }
    view.attr("request_serializers") = request_serializers;
    // A generic view reads each method's body with its own serializer, and
    // renders the others' replies with the record's.
    if (shape.attributes.contains("serializer_class")) {
        // For AccountList the dict is {"POST": NewAccountSerializer}: a POST gets that class,
        // while GET, which has no entry, falls back to AccountSerializer.
        djglue::def_method(view, "get_serializer_class", [](py::object self) {
            return self.attr("request_serializers")
                .attr("get")(self.attr("request").attr("method"), self.attr("serializer_class"));
        });
    }
    m.attr(name) = view;
    return view;
}

// A handler of method `name`: f(self, request) or f(self, request, **path).
template <typename F>
auto method(const char *name, F f) {
    // Nothing is defined until api_view calls the returned function with the class. The framework
    // passes the parts of the path as keywords, so f must take **path when the view's route has
    // any; overview_get takes the request alone.
    return [name, f](py::object view) { djglue::def_method(view, name, f, py::arg("request")); };
}

// A method of the framework's generic view that the view gives its own.
template <typename F>
auto hook(const char *name, F f) {
    // No argument names are declared, as the generic views pass these by position: get_queryset(),
    // paginate_queryset(queryset), perform_destroy(instance).
    return [name, f](py::object view) { djglue::def_method(view, name, f); };
}

// The schema's operation ids: the view's and the method's names
// ("DeviceList_get"), which the paths alone do not tell apart.
py::object operation_id(py::object self) {
    // Ids stay distinct as long as the class names do, since a class has one handler for a method.
    // One view routed at two paths would get the same id for both.
    return py::str("{}_{}").format(self.attr("view").attr("__class__").attr("__name__"),
                                   py::str(self.attr("method")).attr("lower")());
}

}  // namespace

void define_views(py::module_ &m) {
    // view_options reads ApiSchema and ApiMetadata from the module, so both must be set before the
    // first api_view call; otherwise that lookup raises AttributeError.
    py::object ApiSchema = djglue::define_class(
        m, "ApiSchema", py::make_tuple(djglue::global("drf_spectacular.openapi", "AutoSchema")), py::dict());
    djglue::def_method(ApiSchema, "get_operation_id", &operation_id);
    m.attr("ApiSchema") = ApiSchema;
    // OPTIONS answers as it does for every view here: the framework's
    // description of a generic view's body ("actions") is the schema's.
    py::object ApiMetadata = djglue::define_class(
        m, "ApiMetadata", py::make_tuple(djglue::global("rest_framework.metadata", "SimpleMetadata")), py::dict());
    // SimpleMetadata adds the "actions" key only for a non-empty result, so the empty dict leaves
    // it out and skips the lookups of object and serializer that its own version makes.
    djglue::def_method(
        ApiMetadata, "determine_actions", [](py::object, py::object, py::object) { return py::dict(); },
        py::arg("request"), py::arg("view"));
    m.attr("ApiMetadata") = ApiMetadata;
    py::object none = py::none();
    py::list device_filters;
    // The type is for the schema's readers: query_params hands the view text whatever is named
    // here, so a bool or DATETIME filter still has to be converted where it is read.
    device_filters.append(parameter("online", djglue::builtin("bool"), "true: online devices; false: offline ones."));
    device_filters.append(parameter("seen_before",
                                    djglue::global("drf_spectacular.types", "OpenApiTypes").attr("DATETIME"),
                                    "Last seen before this time."));
    device_filters.append(parameter("seen_after",
                                    djglue::global("drf_spectacular.types", "OpenApiTypes").attr("DATETIME"),
                                    "Last seen after this time."));
    device_filters.append(parameter("os", djglue::builtin("str"), "Operating system, exactly."));
    device_filters.append(parameter("version", djglue::builtin("str"), "Client version, exactly."));
    device_filters.append(parameter("owner", djglue::builtin("str"), "Account whose tokens name the device."));
    device_filters.append(parameter("q", djglue::builtin("str"),
                                    "Words searched in ID, uuid, host and user names, system, version, and the names "
                                    "of the accounts signed in on it."));
    py::object devices = m.attr("DeviceSerializer"), accounts = m.attr("AccountSerializer");
    // ListAPIView passes get_queryset's result to paginate_queryset and renders the page that
    // comes back with many=True, so the whole page goes through RecordListSerializer and one
    // Renderer. If the hook returned None, the framework would render the whole query unpaged.
    api_view(m, "DeviceList", generic("ListAPIView", devices, m),
             {{"GET", "Devices",
               "The devices that have reported to the server, in pages by id, narrowed by every filter given.", none,
               200, devices, device_filters, false}},
             hook("get_queryset", &devices_queryset), hook("paginate_queryset", &devices_page));
    // get_object serves both methods. For DELETE the framework hands the object it returns to
    // device_destroy and then answers 204 itself.
    api_view(m, "DeviceDetail", generic("RetrieveDestroyAPIView", devices, m),
             {{"GET", "One device", "One device by its id, with the accounts whose client tokens name it.", none, 200,
               m.attr("DeviceSerializer"), py::list(), false},
              {"DELETE", "Remove a device and its tokens",
               "Removes the device's record and every client token issued on it, as the admin's action does; the "
               "device reports again the next time its client runs.",
               none, 204, none, py::list(), true}},
             hook("get_queryset", &device_records), hook("get_object", &record_of_path),
             hook("perform_destroy", &device_destroy));
    // On POST the framework checks the body with NewAccountSerializer and calls account_create
    // with that serializer. It then answers 201 with the same serializer's data, so what
    // account_create leaves in it decides the reply.
    api_view(m, "AccountList", generic("ListCreateAPIView", accounts, m),
             {{"GET", "Accounts",
               "Every account, in pages by id: whether it is active and an administrator, its last sign-in, whether "
               "it has a second factor and how many clients are signed in with it.",
               none, 200, accounts, py::list(), false},
              {"POST", "Make an account",
               "Makes an account with the password given, which the server's password rules check; 409 when the "
               "name is taken.",
               m.attr("NewAccountSerializer"), 201, m.attr("AccountSerializer"), py::list(), true}},
             hook("get_queryset", &accounts_queryset), hook("paginate_queryset", &accounts_page),
             hook("perform_create", &account_create));
    // The base defines both put and patch. A method missing from http_method_names is answered 405
    // without reaching a handler; the names are in lower case because the framework compares them
    // with the lowered request method.
    Shape account_detail = generic("RetrieveUpdateAPIView", accounts, m);
    // PATCH changes an account; the generic view's PUT is not offered.
    account_detail.attributes["http_method_names"] = py::make_tuple("get", "patch", "head", "options");
    // Both fields of AccountChangeSerializer are optional, so {"admin": true} passes and
    // account_update gets checked data without `active`. {"admin": 1} is refused, as
    // StrictBooleanField takes nothing but a JSON boolean.
    api_view(
        m, "AccountDetail", account_detail,
        {{"GET", "One account", "One account by its name.", none, 200, m.attr("AccountSerializer"), py::list(), false},
         {"PATCH", "Activate, deactivate (tokens dropped), make or unmake administrator",
          "Sets `active`, `admin` or both. Deactivating deletes the account's client tokens, so its clients stop "
          "at once; 409 when the change would leave no active administrator.",
          m.attr("AccountChangeSerializer"), 200, m.attr("AccountSerializer"), py::list(), true}},
        hook("get_object", &account_of_path), hook("perform_update", &account_update));
    // The actions on an account: generic views for the account of the path.
    Shape of_account = generic("GenericAPIView", accounts, m);
    // GenericAPIView has no HTTP handlers, so the methods given here are the ones that answer. It
    // also leaves calling get_object to the handler, unlike the retrieve, update and destroy views
    // above.
    api_view(m, "AccountPassword", of_account,
             {{"POST", "Set a new password (tokens dropped)",
               "Sets a new password, which the server's password rules check; the account's clients must sign in "
               "again.",
               m.attr("PasswordSerializer"), 200, m.attr("AccountSerializer"), py::list(), true}},
             hook("get_object", &account_of_path), method("post", &account_reset_password));
    api_view(m, "AccountSignOut", of_account,
             {{"POST", "Sign every client of the account out",
               "Deletes every client token of the account; the reply says how many.", none, 200,
               m.attr("SignedOutSerializer"), py::list(), true}},
             hook("get_object", &account_of_path), method("post", &account_sign_out));
    // No framework mixin answers this DELETE, unlike DeviceDetail's: the handler makes the whole
    // response, and the 204 described here has to be kept in step with it.
    api_view(m, "AccountSecondFactor", of_account,
             {{"DELETE", "Remove the account's second factor",
               "Removes the account's second factor, its recovery codes included: it signs in with its password "
               "alone until it sets one up again.",
               none, 204, none, py::list(), true}},
             hook("get_object", &account_of_path), method("delete", &account_remove_second_factor));
    // The names must match those tokens_queryset reads from query_params: a filter listed here but
    // not read there would be ignored without an error.
    py::list token_filters;
    token_filters.append(parameter("account", djglue::builtin("str"), "Account name."));
    token_filters.append(parameter("device", djglue::builtin("str"), "Device ID."));
    // There is no paging hook here, so the framework passes the query straight to IdPagination.
    // tokens_queryset ends in values(), so Renderer reads each record as a dict, by the field's
    // source.
    api_view(m, "TokenList", generic("ListAPIView", m.attr("TokenSerializer"), m),
             {{"GET", "Client tokens",
               "The clients' sign-in tokens, in pages by id, with the time each was issued and until when it is "
               "valid.",
               none, 200, m.attr("TokenSerializer"), token_filters, false}},
             hook("get_queryset", &tokens_queryset));
    // The base defines delete alone, so a GET of one token is answered 405.
    api_view(
        m, "TokenDetail", generic("DestroyAPIView", m.attr("TokenSerializer"), m),
        {{"DELETE", "Delete a token (its client signs in again)",
          "Deletes one client token: the client that holds it must sign in again.", none, 204, none, py::list(), true}},
        hook("get_queryset", &token_records), hook("get_object", &record_of_path),
        hook("perform_destroy", &token_destroy));
    // PUT alone has a body, so request_serializers is {"PUT": BookUploadSerializer}.
    // BookSerializer and BookCountsSerializer only describe the replies; get_serializer_class
    // never picks them, and a GET would get AccountSerializer from it.
    api_view(m, "Book", of_account,
             {{"GET", "The account's address book, as the client downloads it",
               "The account's address book as its client downloads it: `data` is the book's JSON text (tags, peers "
               "and tag colours); `updated_at` is when it was read.",
               none, 200, m.attr("BookSerializer"), py::list(), false},
              {"PUT", "Replace the address book with the client's upload body",
               "Replaces the account's address book with `data`, the body of the client's upload, checked whole "
               "before anything changes; the reply counts the peers and tags it holds.",
               m.attr("BookUploadSerializer"), 200, m.attr("BookCountsSerializer"), py::list(), true}},
             hook("get_object", &account_of_path), method("get", &book_get), method("put", &book_put));
    // These are the five names signins_queryset reads. `since` becomes time__gte, so an entry at
    // exactly that time is included; the other four compare whole values, with `name` matched
    // against the username column.
    py::list sign_in_filters;
    sign_in_filters.append(parameter("since", djglue::global("drf_spectacular.types", "OpenApiTypes").attr("DATETIME"),
                                     "At or after this time."));
    sign_in_filters.append(parameter("result", djglue::builtin("str"), "success, wrong_credentials, locked_out, ..."));
    sign_in_filters.append(parameter("kind", djglue::builtin("str"), "client, web, admin or api."));
    sign_in_filters.append(parameter("name", djglue::builtin("str"), "User name as given."));
    sign_in_filters.append(parameter("address", djglue::builtin("str"), "IP address."));
    api_view(m, "SignInList", generic("ListAPIView", m.attr("SignInSerializer"), m),
             {{"GET", "The sign-in log",
               "The sign-in log, oldest first in pages by id: every sign-in attempt and sign-out of the clients, the "
               "web front, the admin site and the API's keys.",
               none, 200, m.attr("SignInSerializer"), sign_in_filters, false}},
             hook("get_queryset", &signins_queryset));
    // The figures are one dict and not a query, so no generic view is needed. serializer_class is
    // set by hand because overview_get reads it from the view to render them.
    Shape overview = plain();
    overview.attributes["serializer_class"] = m.attr("OverviewSerializer");
    api_view(m, "Overview", overview,
             {{"GET", "The overview's figures",
               "The figures of the overview page: devices online and offline, accounts, peers, failed sign-ins "
               "today, and how the clients' versions and systems are spread.",
               none, 200, m.attr("OverviewSerializer"), py::list(), false}},
             method("get", &overview_get));
    // The OpenAPI document, behind the same keys.
    py::dict schema_options = view_options(m);
    // As the sole renderer, it also drops the YAML output that SpectacularAPIView offers by
    // default.
    schema_options["renderer_classes"] =
        py::make_tuple(djglue::global("drf_spectacular.renderers", "OpenApiJsonRenderer"));
    // Made without api_view, since the base brings its own get handler and there are no operations
    // to describe. The error replies therefore have to be added in a step of their own.
    py::object schema = djglue::define_class(
        m, "Schema", py::make_tuple(djglue::global("drf_spectacular.views", "SpectacularAPIView")), schema_options);
    with_error_replies(m, schema);
    m.attr("Schema") = schema;
}

}  // namespace restapi
