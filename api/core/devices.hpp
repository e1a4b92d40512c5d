// The fleet's devices (CorveDevice): the fields a device is searched by, its
// state, its owners (the accounts whose client tokens name it), its removal
// with its tokens, and the fleet's figures. The admin's lists, the work page,
// the REST API, the export and the metrics all read these, and
// CorveDevice.objects (api.fleet's DeviceQuerySet) gives them a Django face.
#pragma once

#include "djglue.hpp"

#include <functional>
#include <string>
#include <vector>

namespace core::devices {

// The fields a device is found by when searched: each is indexed or a
// short text (the work page, the admin's list and the REST API search
// these, and the names of the device's owners).
constexpr const char *kDeviceSearchFields[] = {"rid", "uuid", "hostname", "username", "os", "version"};

// The words of a search as the admin's search box reads them: split at
// blanks, a quoted phrase one word without its quotes.
py::list search_words(py::handle text);

// The records of `queryset` that hold every word of `text` (search_words),
// each word in at least one of `fields` or, with `also`, meeting the
// condition also(word), without regard to letter case.
py::object searched(py::object queryset, py::handle text, const std::vector<std::string> &fields,
                    const std::function<py::object(py::handle)> &also = nullptr);

// The devices of `devices` that `text` finds: each word in one of
// kDeviceSearchFields or in the name of one of the device's owners.
py::object devices_searched(py::object devices, py::handle text);

// The condition that a device (of the query it is used in) is signed in to
// an account whose name holds `word`.
py::object owner_holds(py::handle word);

// The devices of `devices` that are online, or offline (core::clock's
// rule), through the index of the last heartbeat.
py::object online(py::object devices);
py::object offline(py::object devices);

// The owners of the devices that the query `devices` selects (a page of
// them): for each (rid, uuid), the sorted names of the accounts whose
// client tokens name it. One query, however many devices and tokens; a
// token whose account is gone names no owner.
py::dict owners_of(py::object devices);

// The owners of each of the device records `devices` (a list, a page),
// set on each as `owners` (a sorted list of names) with one query.
void attach_owners(py::handle devices);

// A device's first owner by name, as a column to order a list of devices
// by (devices without one last, ascending).
py::object first_owner();

// The tokens that go with the devices of `devices` when they are removed:
// those naming one of them, unless another device record of the same pair
// remains (two first reports of one device can make two records).
py::object tokens_going_with(py::object devices);

struct Removed {
    long devices;
    long tokens;
};

// Deletes the devices of `devices` (a query of CorveDevice) and the tokens
// that go with them, in one transaction.
Removed remove_devices(py::object devices);

// The results of the sign-in log that are no failure.
constexpr const char *kNotSignInFailures[] = {"success", "sign_out"};

// The fleet in figures: devices, online now, accounts, peers, sign-in
// failures today (the sign-in log's refused attempts since midnight), and
// the spread of client versions and operating systems ((value, count),
// largest first).
py::dict fleet_figures();

}  // namespace core::devices
