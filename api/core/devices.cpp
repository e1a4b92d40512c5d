#include "core/devices.hpp"

#include "core/clock.hpp"
#include "core/tokens.hpp"

namespace core::devices {

namespace {

// A query of one row's value: `rows[:1]`, as a subquery of another query's row.
py::object first_as_subquery(py::object rows) {
    return djglue::global("django.db.models", "Subquery")(rows[djglue::builtin("slice")(0, 1)]);
}

// The name of the account whose id (as text) is the `uid` of the token
// row the subquery stands in: found through the account table's index of
// its id as text.
py::object owner_name() {
    py::object as_text = djglue::global("django.db.models.functions", "Cast")(
        "id", "output_field"_a = djglue::global("django.db.models", "CharField")());
    return first_as_subquery(djglue::model("UserProfile")
                                 .attr("objects")
                                 .attr("annotate")("uid_text"_a = as_text)
                                 .attr("filter")("uid_text"_a = djglue::global("django.db.models", "OuterRef")("uid"))
                                 .attr("values")("username"));
}

}  // namespace

py::list search_words(py::handle text) {
    py::object unescape = djglue::global("django.utils.text", "unescape_string_literal");
    py::list words;
    for (py::handle word : djglue::global("django.utils.text", "smart_split")(text)) {
        py::str bit = py::str(word);
        if (py::bool_(bit.attr("startswith")(py::make_tuple("\"", "'"))) && py::len(bit) >= 2 &&
            py::object(bit[py::int_(0)]).equal(bit[py::int_(-1)])) {
            bit = unescape(bit);
        }
        words.append(bit);
    }
    return words;
}

py::object searched(py::object queryset, py::handle text, const std::vector<std::string> &fields,
                    const std::function<py::object(py::handle)> &also) {
    py::object Q = djglue::global("django.db.models", "Q");
    for (py::handle word : search_words(text)) {
        py::object any = Q();
        for (const std::string &field : fields) {
            py::dict lookup;
            lookup[py::str(field + "__icontains")] = word;
            any = any | Q(**lookup);
        }
        if (also) {
            any = any | also(word);
        }
        queryset = queryset.attr("filter")(any);
    }
    return queryset;
}

py::object devices_searched(py::object devices, py::handle text) {
    static const std::vector<std::string> fields(std::begin(kDeviceSearchFields), std::end(kDeviceSearchFields));
    return searched(std::move(devices), text, fields, &owner_holds);
}

py::object owner_holds(py::handle word) {
    py::object OuterRef = djglue::global("django.db.models", "OuterRef");
    py::object accounts = djglue::model("UserProfile").attr("objects").attr("filter")("username__icontains"_a = word);
    py::object tokens = tokens::naming_a_device(tokens::tokens_of(accounts))
                            .attr("filter")("rid"_a = OuterRef("rid"), "uuid"_a = OuterRef("uuid"));
    return djglue::global("django.db.models", "Exists")(tokens);
}

py::object online(py::object devices) { return devices.attr("filter")("update_time__gte"_a = clock::online_since()); }

py::object offline(py::object devices) { return devices.attr("filter")("update_time__lt"_a = clock::online_since()); }

py::dict owners_of(py::object devices) {
    py::object tokens = tokens::naming_a_device(djglue::model("CorvelToken")
                                                    .attr("objects")
                                                    .attr("filter")("rid__in"_a = devices.attr("values")("rid"),
                                                                    "uuid__in"_a = devices.attr("values")("uuid")));
    py::object rows = tokens.attr("order_by")()
                          .attr("annotate")("owner"_a = owner_name())
                          .attr("exclude")("owner"_a = py::none())
                          .attr("values_list")("rid", "uuid", "owner")
                          .attr("distinct")();
    py::dict names_of;
    for (py::handle row : rows) {
        py::tuple device = py::make_tuple(row[py::int_(0)], row[py::int_(1)]);
        names_of.attr("setdefault")(device, py::set()).attr("add")(row[py::int_(2)]);
    }
    py::dict owners;
    for (auto item : names_of) {
        owners[item.first] = djglue::builtin("sorted")(item.second);
    }
    return owners;
}

void attach_owners(py::handle devices) {
    py::list pks;
    for (py::handle device : devices) {
        pks.append(device.attr("pk"));
    }
    py::dict owners = py::len(pks) > 0
                          ? owners_of(djglue::model("CorveDevice").attr("objects").attr("filter")("pk__in"_a = pks))
                          : py::dict();
    for (py::handle device : devices) {
        py::tuple pair = py::make_tuple(device.attr("rid"), device.attr("uuid"));
        py::setattr(device, "owners", owners.attr("get")(pair, py::list()));
    }
}

py::object first_owner() {
    py::object OuterRef = djglue::global("django.db.models", "OuterRef");
    py::object names = tokens::naming(OuterRef("rid"), OuterRef("uuid"))
                           .attr("annotate")("owner"_a = owner_name())
                           .attr("exclude")("owner"_a = py::none())
                           .attr("order_by")("owner")
                           .attr("values")("owner");
    return first_as_subquery(names).attr("asc")("nulls_last"_a = true);
}

py::object tokens_going_with(py::object devices) {
    py::object OuterRef = djglue::global("django.db.models", "OuterRef");
    py::object Exists = djglue::global("django.db.models", "Exists");
    py::dict pair("rid"_a = OuterRef("rid"), "uuid"_a = OuterRef("uuid"));
    py::object chosen = devices.attr("values")("pk");
    py::object removed_pair = djglue::model("CorveDevice").attr("objects").attr("filter")("pk__in"_a = chosen, **pair);
    py::object kept_pair =
        djglue::model("CorveDevice").attr("objects").attr("exclude")("pk__in"_a = chosen).attr("filter")(**pair);
    return tokens::naming_a_device(djglue::model("CorvelToken")
                                       .attr("objects")
                                       .attr("filter")(Exists(removed_pair))
                                       .attr("exclude")(Exists(kept_pair)));
}

Removed remove_devices(py::object devices) {
    py::object chosen = devices.attr("values")("pk");
    return djglue::atomic([&] {
        long tokens = tokens_going_with(devices).attr("delete")()[py::int_(0)].cast<long>();
        long removed = djglue::model("CorveDevice")
                           .attr("objects")
                           .attr("filter")("pk__in"_a = chosen)
                           .attr("delete")()[py::int_(0)]
                           .cast<long>();
        return Removed{removed, tokens};
    });
}

namespace {

// (value, count) of `field` over all devices, largest first.
py::list device_spread(const char *field) {
    py::object rows = djglue::model("CorveDevice")
                          .attr("objects")
                          .attr("order_by")()
                          .attr("values_list")(field)
                          .attr("annotate")("n"_a = djglue::global("django.db.models", "Count")("id"))
                          .attr("order_by")("-n", field);
    py::list spread;
    for (py::handle row : rows) {
        spread.append(py::make_tuple(row[py::int_(0)], row[py::int_(1)]));
    }
    return spread;
}

}  // namespace

py::dict fleet_figures() {
    py::object devices = djglue::model("CorveDevice").attr("objects");
    // Failed sign-ins as the sign-in log records them: every attempt of
    // today that was refused, whatever the reason.
    py::object failures =
        djglue::model("SignInEvent")
            .attr("objects")
            .attr("filter")("time__gte"_a = clock::today_midnight())
            .attr("exclude")("result__in"_a = py::make_tuple(kNotSignInFailures[0], kNotSignInFailures[1]))
            .attr("count")();
    py::dict figures;
    figures["devices"] = devices.attr("count")();
    figures["online"] = online(devices.attr("all")()).attr("count")();
    figures["accounts"] = djglue::model("UserProfile").attr("objects").attr("count")();
    figures["peers"] = djglue::model("CorvelPeer").attr("objects").attr("count")();
    figures["sign_in_failures_today"] = failures;
    figures["versions"] = device_spread("version");
    figures["systems"] = device_spread("os");
    return figures;
}

}  // namespace core::devices
