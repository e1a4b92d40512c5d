// The work page: the account's peers and, for administrators, every device
// and the overview.
#include "webpages/webpages.hpp"

#include "accounts/accounts.hpp"
#include "core/books.hpp"
#include "core/devices.hpp"
#include "core/input.hpp"
#include "core/tokens.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace webpages {

namespace {

// The fields the account's peers are searched by: the columns of the address
// book but the password hash.
std::vector<std::string> peer_search_fields() {
    std::vector<std::string> fields;
    for (const core::books::PeerColumn &column : core::books::kPeerColumns) {
        if (std::string_view(column.field) != "rhash") {
            fields.emplace_back(column.field);
        }
    }
    return fields;
}

// The (rid, uuid) of the devices among `rids` that are signed in to
// account `u`: those of its client tokens.
py::set own_devices(py::handle u, const py::list &rids) {
    py::object tokens = core::tokens::of_account(u).attr("filter")("rid__in"_a = rids);
    py::set pairs;
    for (py::handle pair : tokens.attr("values_list")("rid", "uuid")) {
        pairs.add(pair);
    }
    return pairs;
}

}  // namespace

py::object work(py::object request) {
    py::object u = djglue::model("UserProfile").attr("objects").attr("get")("username"_a = request.attr("user"));
    if (accounts::must_enrol(u)) {
        return djglue::global("django.http", "HttpResponseRedirect")(kAccountUrl);
    }
    py::object query = request.attr("GET");
    long size = page_size(query);
    bool is_admin = py::bool_(u.attr("is_admin"));

    // The account's peers, one entry per rid, searched, then one page of
    // them completed with their devices' reports.
    py::object peers = account_peers(u.attr("id"));
    py::object peer_refusal = core::input::search_refusal(query.attr("get")("q", ""));
    peers = peer_refusal.is_none() ? core::devices::searched(peers, query.attr("get")("q", ""), peer_search_fields())
                                   : peers.attr("none")();
    py::dict entries = peer_entries(peers);
    py::object peer_page = page_of(query, "page", py::list(entries.attr("items")()), size);
    py::dict shown;
    for (py::handle item : peer_page.attr("object_list")) {
        shown[item[py::int_(0)]] = item[py::int_(1)];
    }
    py::list shown_rids(shown.attr("keys")());
    py::object reports = djglue::model("CorveDevice").attr("objects").attr("filter")("rid__in"_a = shown_rids);
    py::dict peer_moments;
    py::list single_info = completed_peer_entries(
        shown, reports, is_admin ? py::object(py::none()) : own_devices(u, shown_rids), peer_moments);

    py::dict context;
    context["single_info"] = single_info;
    // The table of all devices is an administrator's: it is neither read nor
    // printed for anyone else.
    py::list all_info;
    py::dict device_moments;
    py::object device_table = py::none();
    if (is_admin) {
        // One page of all devices, searched; the peers read are those naming
        // them.
        py::object all = in_state(djglue::model("CorveDevice").attr("objects").attr("all")(), query);
        py::object device_refusal = core::input::search_refusal(query.attr("get")("dq", ""));
        all = device_refusal.is_none() ? all.attr("searched")(query.attr("get")("dq", "")) : all.attr("none")();
        py::object device_page = page_of(query, "dpage", all.attr("order_by")(*device_order(query)), size);
        py::list devices(device_page.attr("object_list"));
        py::list rids, pks;
        for (py::handle device : devices) {
            rids.append(device.attr("rid"));
            pks.append(device.attr("pk"));
        }
        py::object shown_devices = djglue::model("CorveDevice").attr("objects").attr("filter")("pk__in"_a = pks);
        py::object peers_naming_them = djglue::model("CorvelPeer").attr("objects").attr("filter")("rid__in"_a = rids);
        all_info = device_entries(devices, peers_naming_them, core::devices::owners_of(shown_devices), device_moments);
        device_table = table_state(query, kDeviceTable, device_page, device_refusal);
        device_table["sort"] = sort_links(query);
        device_table["state"] = query.attr("get")(kStateParameter, "");
    }
    // Not debris: the work view has always printed the device table it shows
    // to standard output, and operators read it in the server's log
    // (test_fleet_console.py::test_stdout_gets_the_devices_shown).
    djglue::builtin("print")(all_info);

    context["all_info"] = all_info;
    context["u"] = u;
    // The times of each entry's device, by the entry's id (LastSeen).
    context["peer_moments"] = peer_moments;
    context["device_moments"] = device_moments;
    context["peer_table"] = table_state(query, kPeerTable, peer_page, peer_refusal);
    context["device_table"] = device_table;
    context["page_size"] = size;
    // The address a client enters to reach this server: the one this page
    // was asked for.
    context["server_address"] = py::str(request.attr("build_absolute_uri")("/")).attr("rstrip")("/");
    if (is_admin) {
        context["overview"] = overview();
    }
    return djglue::global("django.shortcuts", "render")(request, "show_work.html", context);
}

}  // namespace webpages
