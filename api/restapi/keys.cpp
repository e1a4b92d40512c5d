#include "restapi/restapi.hpp"

#include "core/clock.hpp"
#include "core/events.hpp"
#include "core/input.hpp"

namespace restapi {

namespace {

// The most days a key may live.
constexpr int kLongestKeyDays = 365;
constexpr const char *kHashPrefix = "sha256$";

// --- API keys --------------------------------------------------------------------
//
// A key is "prefix.secret", 32 random letters and digits after the prefix
// (some 190 bits): far beyond guessing, so its stored hash is SHA-256 rather
// than the library's password hasher, which would cost every request of a
// script some 100 ms of CPU. A key hashed by the library's own generator
// still verifies.

py::str hash_key(py::object, py::str value) {
    py::object digest = djglue::global("hashlib", "sha256")(value.attr("encode")("utf-8")).attr("hexdigest")();
    return py::str(kHashPrefix) + py::str(digest);
}

bool verify_key(py::object self, py::str key, py::str hashed) {
    if (!core::input::is_storable_text(key)) {
        return false;
    }
    if (py::bool_(hashed.attr("startswith")(kHashPrefix))) {
        return py::bool_(djglue::global("hmac", "compare_digest")(hash_key(self, key), hashed));
    }
    return py::bool_(djglue::global("django.contrib.auth.hashers", "check_password")(key, hashed));
}

// The key's longest life ends 365 days after it was made (now, for a new one).
void check_expiry(py::object key) {
    py::object start = key.attr("created").is_none() ? core::clock::now() : key.attr("created");
    py::object expiry = key.attr("expiry_date");
    if (!expiry.is_none() && expiry > start + djglue::global("datetime", "timedelta")("days"_a = kLongestKeyDays)) {
        djglue::raise(djglue::global("django.core.exceptions", "ValidationError"),
                      py::dict("expiry_date"_a = djglue::tr("API密钥的有效期最长为365天。")));
    }
}

void key_clean(py::object self) {
    djglue::builtin("super")(djglue::model("CorvelApiKey"), self).attr("clean")();
    check_expiry(self);
}

// A key made without an expiry lives 90 days.
void key_save(py::object self, py::args args, py::kwargs kwargs) {
    if (self.attr("expiry_date").is_none()) {
        py::object start = self.attr("created").is_none() ? core::clock::now() : self.attr("created");
        self.attr("expiry_date") = start + djglue::global("datetime", "timedelta")("days"_a = kDefaultKeyDays);
    }
    check_expiry(self);
    djglue::builtin("super")(djglue::model("CorvelApiKey"), self).attr("save")(*args, **kwargs);
}

}  // namespace

void define_key_record(py::module_ &m) {
    py::object KeyGenerator = djglue::define_class(
        m, "KeyGenerator", py::make_tuple(djglue::global("rest_framework_api_key.crypto", "KeyGenerator")), py::dict());
    djglue::def_method(KeyGenerator, "hash", &hash_key, py::arg("value"));
    djglue::def_method(KeyGenerator, "verify", &verify_key, py::arg("key"), py::arg("hashed_key"));
    m.attr("KeyGenerator") = KeyGenerator;
    py::object manager = djglue::define_class(
        m, "CorvelApiKeyManager", py::make_tuple(djglue::global("rest_framework_api_key.models", "BaseAPIKeyManager")),
        py::dict("key_generator"_a = KeyGenerator()));
    m.attr("CorvelApiKeyManager") = manager;

    py::dict fields;
    fields["objects"] = manager();
    // The library's fields, with this site's labels.
    fields["name"] = djglue::global("django.db.models", "CharField")(
        "max_length"_a = 50, "verbose_name"_a = djglue::tr_lazy("名称"),
        "help_text"_a = djglue::tr_lazy("密钥的用途，如“夜间盘点”；不必唯一。"),
        "validators"_a =
            py::make_tuple(core::input::control_characters_refused(djglue::tr_lazy("名称含有控制字符。"))));
    fields["revoked"] = djglue::global("django.db.models", "BooleanField")(
        "default"_a = false, "blank"_a = true, "verbose_name"_a = djglue::tr_lazy("已吊销"),
        "help_text"_a = djglue::tr_lazy("吊销的密钥立即失效，且不能恢复。"));
    fields["expiry_date"] = djglue::global("django.db.models", "DateTimeField")(
        "null"_a = true, "blank"_a = true, "verbose_name"_a = djglue::tr_lazy("有效期至"),
        "help_text"_a = djglue::tr_lazy("留空为90天后；最长365天。"));
    fields["scope"] = djglue::global("django.db.models", "CharField")(
        "max_length"_a = 5, "default"_a = "read", "verbose_name"_a = djglue::tr_lazy("权限"),
        "choices"_a = py::make_tuple(py::make_tuple("read", djglue::tr_lazy("只读")),
                                     py::make_tuple("write", djglue::tr_lazy("读写"))),
        "help_text"_a = djglue::tr_lazy("只读密钥只能查询；读写密钥还能修改、删除。"));
    fields["created_by"] = djglue::global("django.db.models", "ForeignKey")(
        djglue::setting("AUTH_USER_MODEL"), "on_delete"_a = djglue::global("django.db.models", "SET_NULL"),
        "null"_a = true, "blank"_a = true, "editable"_a = false, "related_name"_a = "api_keys",
        "verbose_name"_a = djglue::tr_lazy("创建者"));
    fields["last_used"] = djglue::global("django.db.models", "DateTimeField")(
        "null"_a = true, "blank"_a = true, "editable"_a = false, "verbose_name"_a = djglue::tr_lazy("最后使用"));
    fields["Meta"] = djglue::define_meta(
        m, "CorvelApiKey",
        py::dict("ordering"_a = py::make_tuple("-created"), "verbose_name"_a = djglue::tr_lazy("API密钥"),
                 "verbose_name_plural"_a = djglue::tr_lazy("API密钥列表")));
    py::object CorvelApiKey = djglue::define_class(
        m, "CorvelApiKey", py::make_tuple(djglue::global("rest_framework_api_key.models", "AbstractAPIKey")), fields);
    djglue::def_method(CorvelApiKey, "clean", &key_clean);
    djglue::def_method(CorvelApiKey, "save", &key_save);
    m.attr("CorvelApiKey") = CorvelApiKey;
}

// --- what a key needs to work -------------------------------------------------
//
// A key acts for the administrator who made it, and only while that account
// could still do what the key does. Every resource of the API is an
// administrator's (the accounts, the sign-in log): only active
// administrators hold any right here (UserProfile.has_perm), so a read key
// needs its creator to be one as much as a write key does. The creator's
// record is read at every request, so each path that deactivates or demotes
// an account (the admin, the API, sync_directory, a sign-in through the
// directory or single sign-on) stops its keys at once, and restoring the
// account's rights restores them; a key whose creator was deleted (or that
// was made without one) has nobody to act for.

namespace {

constexpr KeyStateText kKeyStates[] = {
    {KeyState::usable, "", "", djglue::tr_noop("可用")},
    {KeyState::revoked, "revoked", djglue::tr_noop("API密钥已吊销。"), djglue::tr_noop("已吊销")},
    {KeyState::expired, "expired", djglue::tr_noop("API密钥已过期。"), djglue::tr_noop("已过期")},
    {KeyState::creator_gone, "not_allowed", djglue::tr_noop("API密钥的创建者已不存在。"),
     djglue::tr_noop("创建者已不存在")},
    {KeyState::creator_inactive, "not_allowed", djglue::tr_noop("API密钥的创建者已停用。"),
     djglue::tr_noop("创建者已停用")},
    {KeyState::creator_not_admin, "not_allowed", djglue::tr_noop("API密钥的创建者已不是管理员。"),
     djglue::tr_noop("创建者已不是管理员")},
};

}  // namespace

const KeyStateText &state_text(KeyState state) {
    for (const KeyStateText &entry : kKeyStates) {
        if (entry.state == state) {
            return entry;
        }
    }
    return kKeyStates[0];
}

// Whether `key` works now, or why not.
KeyState key_state(py::handle key) {
    if (py::bool_(key.attr("revoked"))) {
        return KeyState::revoked;
    }
    if (py::bool_(key.attr("has_expired"))) {
        return KeyState::expired;
    }
    py::object creator = key.attr("created_by");
    if (creator.is_none()) {
        return KeyState::creator_gone;
    }
    if (!py::bool_(creator.attr("is_active"))) {
        return KeyState::creator_inactive;
    }
    if (!py::bool_(creator.attr("is_admin"))) {
        return KeyState::creator_not_admin;
    }
    return KeyState::usable;
}

// The admin's list of keys: the library's admin with the scope, the state,
// the creator and the last use; a new key is shown once, on the page that
// answers its add; a new key's form offers the default expiry.
void define_key_admin(py::module_ &m) {
    py::dict options;
    options["expired"] = djglue::with_attributes(
        py::cpp_function([](py::object key) { return py::bool_(key.attr("has_expired")); }, py::arg("key")), "expired",
        py::dict("short_description"_a = djglue::tr_lazy("已过期"), "boolean"_a = true));
    options["state"] = djglue::with_attributes(
        py::cpp_function([](py::object key) { return djglue::tr(state_text(key_state(key)).shown); }, py::arg("key")),
        "state", py::dict("short_description"_a = djglue::tr_lazy("状态")));
    options["list_display"] = py::make_tuple("prefix", "name", "scope", "state", "created_by", "created", "expiry_date",
                                             "expired", "last_used", "revoked");
    options["list_select_related"] = py::make_tuple("created_by");
    options["list_filter"] = py::make_tuple("scope", "revoked", "created");
    py::object KeyAdmin = djglue::define_class(
        m, "CorvelApiKeyAdmin", py::make_tuple(djglue::global("rest_framework_api_key.admin", "APIKeyModelAdmin")),
        options);
    djglue::def_method(
        KeyAdmin, "get_readonly_fields",
        [KeyAdmin](py::object self, py::object request, py::object obj) {
            py::tuple fields = djglue::builtin("super")(KeyAdmin, self).attr("get_readonly_fields")(request, obj);
            py::list shown(fields);
            shown.append("created_by");
            shown.append("last_used");
            if (!obj.is_none() && py::bool_(obj.attr("revoked"))) {
                shown.append("scope");
            }
            return py::tuple(shown);
        },
        py::arg("request"), py::arg("obj") = py::none());
    djglue::def_method(
        KeyAdmin, "save_model",
        [KeyAdmin](py::object self, py::object request, py::object obj, py::object form, py::object change) {
            if (py::bool_(change)) {
                djglue::builtin("super")(KeyAdmin, self).attr("save_model")(request, obj, form, change);
                return;
            }
            // A new key: only its hash is kept. The key goes to the page that
            // answers the add (response_add) on the request, never into a
            // message, which the messages framework keeps in a cookie.
            obj.attr("created_by") = request.attr("user");
            py::object key = self.attr("model").attr("objects").attr("assign_key")(obj);
            obj.attr("save")();
            core::events::send(
                core::events::Event::api_key_made,
                py::dict("account"_a = request.attr("user"), "details"_a = py::dict("key"_a = obj.attr("name"))));
            request.attr("corvel_new_api_key") = key;
        },
        py::arg("request"), py::arg("obj"), py::arg("form") = py::none(), py::arg("change") = false);
    // The new key, shown this once on a page of its own (which the admin
    // serves uncached, as all its pages), in place of the redirect.
    djglue::def_method(
        KeyAdmin, "response_add",
        [KeyAdmin](py::object self, py::object request, py::object obj, py::object post_url_continue) {
            py::object key = py::getattr(request, "corvel_new_api_key", py::none());
            if (key.is_none()) {
                return djglue::builtin("super")(KeyAdmin, self).attr("response_add")(request, obj, post_url_continue);
            }
            py::object site = self.attr("admin_site");
            py::dict context(site.attr("each_context")(request));
            context["title"] = djglue::tr("API密钥已创建");
            context["opts"] = self.attr("model").attr("_meta");
            context["original"] = obj;
            context["key"] = key;
            request.attr("current_app") = site.attr("name");
            return djglue::global("django.template.response", "TemplateResponse")(
                request, "admin/corvel_api_key_made.html", context);
        },
        py::arg("request"), py::arg("obj"), py::arg("post_url_continue") = py::none());
    djglue::def_method(
        KeyAdmin, "get_changeform_initial_data",
        [KeyAdmin](py::object self, py::object request) {
            py::dict initial(djglue::builtin("super")(KeyAdmin, self).attr("get_changeform_initial_data")(request));
            if (!initial.contains("expiry_date")) {
                initial["expiry_date"] =
                    (core::clock::now() + djglue::global("datetime", "timedelta")("days"_a = kDefaultKeyDays))
                        .attr("replace")("microsecond"_a = 0);
            }
            return initial;
        },
        py::arg("request"));
    // Ids, filters and searches read as on the other lists.
    core::input::guard_admin_reads(KeyAdmin);
    m.attr("CorvelApiKeyAdmin") = KeyAdmin;
    py::object site = djglue::global("django.contrib.admin", "site");
    site.attr("register")(m.attr("CorvelApiKey"), KeyAdmin);
    // The library's own key record is not this server's.
    py::object library_key = djglue::global("rest_framework_api_key.models", "APIKey");
    if (py::bool_(site.attr("is_registered")(library_key))) {
        site.attr("unregister")(library_key);
    }
}

}  // namespace restapi
