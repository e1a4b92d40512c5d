// The work page's entries: an account's peers completed with what their
// devices report, and every device with its owners (get_single_info,
// get_all_info).
#include "webpages/webpages.hpp"

#include "core/clock.hpp"
#include "core/devices.hpp"

namespace webpages {

namespace {

// Marks entries with their device's state: `online` (the last heartbeat is
// recent, settings.CORVEL_ONLINE_SECONDS) and `last_seen` (its date and time
// as text). For a page, `moments` (a dictionary, or None) gets the device's
// first report and last heartbeat as times, {"registered", "last_seen"},
// under the entry's id: the page shows them as it shows every moment, and
// the entries stay as get_single_info and get_all_info give them.
class LastSeen {
  public:
    explicit LastSeen(py::object moments = py::none())
        : since_(core::clock::online_since()), moments_(std::move(moments)) {}

    void mark(py::handle entry, py::handle device) const {
        py::object update_time = device.attr("update_time");
        mark_online(entry, update_time);
        bool known = !update_time.is_none();
        entry[last_seen_] = known ? update_time.attr("strftime")(kMomentFormat) : py::none();
        if (!moments_.is_none()) {
            moments_[entry["id"]] = py::dict("registered"_a = device.attr("create_time"), "last_seen"_a = update_time);
        }
    }

    // The online state alone, without the moment of the last heartbeat.
    void mark_online(py::handle entry, py::handle update_time) const {
        entry[online_] = py::bool_(core::clock::is_online(update_time, since_));
    }

  private:
    py::object since_;
    py::object moments_;
    py::str online_{"online"}, last_seen_{"last_seen"};
};

}  // namespace

py::object account_peers(py::handle uid) {
    return djglue::model("CorvelPeer").attr("objects").attr("filter")("uid"_a = uid);
}

// The entries of the peers selected by `peers`, by rid: one per rid, at the
// first peer's position with the last peer's values, each the framework's
// model_to_dict of the peer.
py::dict peer_entries(py::handle peers) {
    py::dict entries;
    py::object model_to_dict = djglue::global("django.forms.models", "model_to_dict");
    for (py::handle peer : peers) {
        entries[peer.attr("rid")] = model_to_dict(peer);
    }
    return entries;
}

// Completes the entries with what their devices reported; the last of
// several `devices` with one rid wins. With `own_devices` (a set of (rid,
// uuid)), a device outside it adds its online state only: what a device
// reports is shown to the account it is signed in to, and an address book
// can name any device.
py::list completed_peer_entries(const py::dict &entries, py::handle devices, py::object own_devices,
                                py::object moments) {
    py::dict device_of;
    for (py::handle device : devices) {
        device_of[device.attr("rid")] = device;
    }
    LastSeen seen(moments);
    for (auto item : device_of) {
        py::object entry = entries[item.first];
        py::handle device = item.second;
        if (!own_devices.is_none() && !own_devices.contains(py::make_tuple(device.attr("rid"), device.attr("uuid")))) {
            seen.mark_online(entry, device.attr("update_time"));
            continue;
        }
        entry["create_time"] = day_text("datetime", device.attr("create_time"));
        entry["update_time"] = day_text("datetime", device.attr("update_time"));
        for (const char *field : {"version", "memory", "cpu", "os"}) {
            entry[field] = device.attr(field);
        }
        seen.mark(entry, device);
    }
    for (auto item : entries) {
        py::object entry = py::reinterpret_borrow<py::object>(item.second);
        entry["has_rhash"] = py::len(entry["rhash"]) > 1 ? djglue::tr("是") : djglue::tr("否");
    }
    return py::list(entries.attr("values")());
}

namespace {

// The peers of account `uid`, each completed with what the device of the same
// remote-desktop ID last reported.
py::list get_single_info(py::object uid) {
    py::object peers = account_peers(uid);
    py::dict entries = peer_entries(peers);
    // The devices of the peers' rids: the peers' own query as a subquery.
    py::object devices =
        djglue::model("CorveDevice").attr("objects").attr("filter")("rid__in"_a = peers.attr("values")("rid"));
    return completed_peer_entries(entries, devices);
}

}  // namespace

// Every device of `devices`, each as model_to_dict2 gives it, marked with its
// online state and last heartbeat, its owners (the accounts signed in on it,
// core::devices::owners_of) and with the user name of an account whose
// address book lists it (the last such peer decides). `peers_of_devices`
// selects the peers that may name the devices.
py::list device_entries(py::handle devices, py::object peers_of_devices, const py::dict &owners, py::object moments) {
    py::dict entries;
    LastSeen seen(moments);
    for (py::handle device : devices) {
        py::dict entry =
            model_to_dict2(py::reinterpret_borrow<py::object>(device), py::none(), py::none(), py::none(), py::none());
        seen.mark(entry, device);
        py::tuple pair = py::make_tuple(device.attr("rid"), device.attr("uuid"));
        entry["owners"] = owners.contains(pair) ? py::object(owners[pair]) : py::object(py::list());
        entries[device.attr("rid")] = entry;
    }
    py::list peers(peers_of_devices.attr("values_list")("uid", "rid"));

    // The accounts are read in one query, whatever the number of peers. A
    // peer's uid is converted to an account id as the id field converts it;
    // a uid that is no id names no account.
    py::object UserProfile = djglue::model("UserProfile");
    py::object to_id = UserProfile.attr("_meta").attr("pk").attr("get_prep_value");
    py::dict account_id_of;
    py::list wanted;
    for (py::handle peer : peers) {
        py::object uid = peer[py::int_(0)];
        if (account_id_of.contains(uid)) {
            continue;
        }
        py::object id = py::none();
        try {
            id = to_id(uid);
            wanted.append(id);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_ValueError)) {
                throw;
            }
        }
        account_id_of[uid] = id;
    }
    py::dict username_of(
        UserProfile.attr("objects").attr("filter")("id__in"_a = wanted).attr("values_list")("id", "username"));

    // A peer whose uid names no account, or whose rid no device has, marks
    // nothing.
    for (py::handle peer : peers) {
        py::object username = username_of.attr("get")(account_id_of[peer[py::int_(0)]]);
        py::object entry = entries.attr("get")(peer[py::int_(1)]);
        if (username.is_none() || entry.is_none()) {
            continue;
        }
        // The key show_work.html and the callers of get_all_info read; its
        // spelling is theirs (test_work_page.py::test_all_info_marks_devices_with_accounts).
        entry["corv_user"] = username;
    }
    return py::list(entries.attr("values")());
}

namespace {

// Every device, each marked with its owners and the user name of an account
// whose address book lists it (the last such peer decides).
py::list get_all_info() {
    py::object devices = djglue::model("CorveDevice").attr("objects").attr("all")();
    return device_entries(devices, djglue::model("CorvelPeer").attr("objects").attr("all")(),
                          core::devices::owners_of(devices));
}

}  // namespace

void define_entries(py::module_ &m) {
    m.def("get_single_info", &get_single_info, py::arg("uid"));
    m.def("get_all_info", &get_all_info);
    m.def("fleet_figures", &core::devices::fleet_figures);
}

}  // namespace webpages
