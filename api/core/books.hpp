// The address book of an account as the client exchanges it: its columns,
// the download's document and the upload's replacement, which the client's
// /api/ab and the administrators' API both use.
#pragma once

#include "djglue.hpp"

#include <cstddef>
#include <iterator>

namespace core::books {

// The columns of a peer record as the address book exchanges them, in the
// order the download writes them and the upload checks them: the member's
// key (the client's names: "id" is the remote-desktop ID, "hash" its
// password hash), the record's field, and how the value travels. Both
// directions read this one table; the keys and their order are the client's
// (test_address_book.py::test_download_bytes_of_one_tag_and_peer, test_round_trip).
enum class PeerValue {
    Text,     // a JSON text, stored as it is
    TextList  // a JSON array of texts, stored joined by commas
};
struct PeerColumn {
    const char *key;
    const char *field;
    PeerValue value;
};
constexpr PeerColumn kPeerColumns[] = {{"id", "rid", PeerValue::Text},
                                       {"username", "username", PeerValue::Text},
                                       {"hostname", "hostname", PeerValue::Text},
                                       {"alias", "alias", PeerValue::Text},
                                       {"platform", "platform", PeerValue::Text},
                                       {"tags", "tags", PeerValue::TextList},
                                       {"hash", "rhash", PeerValue::Text}};
constexpr std::size_t kPeerColumnCount = std::size(kPeerColumns);

// The address book of the account `uid` (its id as text) as the client's
// download carries it: the JSON text of its tags, peers and tag colours.
py::str document(py::handle uid);

// The download's reply: {"updated_at": now, "data": document(uid)}.
py::dict download(py::handle uid);

// What an upload held.
struct Counts {
    std::size_t peers;
    std::size_t tags;
};

// Replaces the address book of account `uid` (its id as text) with the
// upload in the request's body (the client's upload body), checked whole
// before anything is written (a refusal is core::input's BadRequest). Each
// kind that the upload brings replaces the stored one; both replacements
// succeed or neither does, as the request's transaction holds them.
Counts replace(py::handle request, py::handle uid);

}  // namespace core::books
