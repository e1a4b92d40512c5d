#include "alerts/alerts.hpp"

#include "core/tokens.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace alerts {

// --- the kinds of events: the table of core/events.hpp ---------------------------

py::list event_choices() {
    py::list list;
    for (const core::events::Kind &kind : core::events::kKinds) {
        list.append(py::make_tuple(kind.name, djglue::tr_lazy(kind.label)));
    }
    return list;
}

std::string kind_names(const char *separator) {
    std::string names;
    for (const core::events::Kind &kind : core::events::kKinds) {
        names += (names.empty() ? "" : separator) + std::string(kind.name);
    }
    return names;
}

// Blanks are allowed around the kinds, and a comma after the last.
py::object kinds_validator() {
    std::string kind = "\\s*(" + kind_names("|") + ")\\s*";
    return djglue::global("django.core.validators", "RegexValidator")(
        "^" + kind + "(," + kind + ")*,?\\s*$",
        "message"_a = djglue::tr_lazy("请填写以逗号分隔的事件类型（见下方说明）。"), "code"_a = "invalid");
}

// --- the rules ------------------------------------------------------------------------

namespace {

// A rule's kinds as stored: names joined by commas.
std::vector<std::string> kinds_of(py::handle rule) {
    std::vector<std::string> kinds;
    for (py::handle part : py::str(rule.attr("kinds")).attr("split")(",")) {
        std::string kind = py::str(part.attr("strip")());
        if (!kind.empty()) {
            kinds.push_back(kind);
        }
    }
    return kinds;
}

// The client tokens of the accounts a rule of scope "accounts" names: the
// devices signed in to them are its devices.
py::object tokens_of_accounts(py::handle rule) { return core::tokens::tokens_of(rule.attr("accounts").attr("all")()); }

// The device IDs a rule of scope "devices" lists: separated by commas or blanks.
py::list listed_devices(py::handle rule) {
    py::str text = py::str(rule.attr("device_ids")).attr("replace")(",", " ");
    return text.attr("split")();
}

}  // namespace

bool rule_wants(py::handle rule, const std::string &kind) {
    auto kinds = kinds_of(rule);
    return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

// `kinds__contains` finds the candidates; rule_wants keeps those that name
// the kind itself, not a longer one holding its name.
py::list rules_wanting(const std::string &kind) {
    py::list wanted;
    for (py::handle rule :
         djglue::model("AlertRule").attr("objects").attr("filter")("enabled"_a = true, "kinds__contains"_a = kind)) {
        if (rule_wants(rule, kind)) {
            wanted.append(rule);
        }
    }
    return wanted;
}

py::list enabled_channels(py::handle rule) {
    return py::list(rule.attr("channels").attr("filter")("enabled"_a = true));
}

// --- the devices and accounts a rule concerns ---------------------------------------

bool device_in_scope(py::handle rule, py::handle rid) {
    std::string scope = py::str(rule.attr("scope"));
    if (scope == "devices") {
        return py::bool_(listed_devices(rule).attr("__contains__")(rid));
    }
    if (scope == "accounts") {
        return py::bool_(tokens_of_accounts(rule).attr("filter")("rid"_a = rid).attr("exists")());
    }
    return true;
}

// All, or the rule's accounts.
bool account_in_scope(py::handle rule, py::handle account) {
    std::string scope = py::str(rule.attr("scope"));
    if (scope == "all") {
        return true;
    }
    if (scope == "accounts" && !account.is_none()) {
        return py::bool_(rule.attr("accounts").attr("filter")("pk"_a = account.attr("pk")).attr("exists")());
    }
    return false;
}

py::object scoped(py::object query, py::handle rule, const std::string &prefix) {
    std::string scope = py::str(rule.attr("scope"));
    py::dict condition;
    if (scope == "devices") {
        condition[py::str(prefix + "rid__in")] = listed_devices(rule);
        return query.attr("filter")(**condition);
    }
    if (scope == "accounts") {
        condition[py::str(prefix + "rid__in")] = tokens_of_accounts(rule).attr("values")("rid");
        return query.attr("filter")(**condition);
    }
    return query;
}

}  // namespace alerts
