#include "core/books.hpp"

#include "core/clock.hpp"
#include "core/input.hpp"
#include "core/json.hpp"
#include "core/sql.hpp"

#include <array>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace core::books {

namespace {

using input::check_width;
using input::quoted;
using input::refuse;

// The rows of record `model` of the account `uid`.
py::object rows_of(const char *model, py::handle uid) {
    py::object Q = djglue::global("django.db.models", "Q");
    return djglue::model(model).attr("objects").attr("filter")(Q("uid"_a = uid));
}

// The upload, checked whole: the new tag and peer rows, built before
// anything is deleted. A row is a tuple of its stored fields in the order of
// tag_fields() and peer_fields().
struct Upload {
    py::list tags;
    py::list peers;
};

std::vector<const char *> tag_fields() { return {"uid", "tag_name", "tag_color"}; }

// The account's id, then the exchanged columns in kPeerColumns' order.
std::vector<const char *> peer_fields() {
    std::vector<const char *> fields{"uid"};
    for (const PeerColumn &column : kPeerColumns) {
        fields.push_back(column.field);
    }
    return fields;
}

Upload read_upload(py::handle request, py::handle uid) {
    py::dict body = input::utf8_object_body(request);
    py::object data = body.attr("get")("data", "");
    py::dict document;
    if (!(py::isinstance<py::str>(data) && py::len(data) == 0)) {
        document = input::nested_object(data, "data");
    }

    py::list names = input::text_array(document.attr("get")("tags", py::list()), "tags");
    py::object colour_text = document.attr("get")("tag_colors", "");
    py::dict colours;
    if (!(py::isinstance<py::str>(colour_text) && py::len(colour_text) == 0)) {
        colours = input::nested_object(colour_text, "tag_colors");
    }
    for (auto item : colours) {
        if (py::isinstance<py::bool_>(item.second) || !py::isinstance<py::int_>(item.second)) {
            refuse(quoted("tag_colors") + "的颜色必须是整数。");
        }
    }
    py::object entries = document.attr("get")("peers", py::list());
    if (!py::isinstance<py::list>(entries)) {
        refuse(quoted("peers") + "必须是数组。");
    }

    Upload upload;
    size_t name_width = input::width("CorvelTag", "tag_name");
    size_t colour_width = input::width("CorvelTag", "tag_color");
    size_t index = 0;
    for (auto name : names) {
        check_width(name, name_width, "tags[" + std::to_string(index++) + "]");
        py::str colour = colours.contains(name) ? py::str(colours[name]) : py::str("");
        check_width(colour, colour_width, "tag_colors." + py::str(name).cast<std::string>());
        upload.tags.append(py::make_tuple(uid, name, colour));
    }
    // Each entry key as a text, and the width of the column it fills.
    std::array<py::str, kPeerColumnCount> keys;
    std::array<size_t, kPeerColumnCount> widths;
    for (size_t i = 0; i < kPeerColumnCount; ++i) {
        keys[i] = py::str(kPeerColumns[i].key);
        widths[i] = input::width("CorvelPeer", kPeerColumns[i].field);
    }
    py::object join_tags = py::str(",").attr("join");
    index = 0;
    // The entry's place in the request, for a refusal.
    auto at = [&index](const char *key) {
        std::string place = "peers[" + std::to_string(index) + "]";
        return key ? place + "." + key : place;
    };
    for (auto entry : entries) {
        if (!py::isinstance<py::dict>(entry)) {
            refuse(quoted(at(nullptr)) + "必须是JSON对象。");
        }
        py::dict peer = py::reinterpret_borrow<py::dict>(entry);
        py::tuple row(kPeerColumnCount + 1);
        row[0] = uid;
        for (size_t i = 0; i < kPeerColumnCount; ++i) {
            const char *key = kPeerColumns[i].key;
            if (!peer.contains(keys[i])) {
                refuse("缺少" + quoted(at(key)) + "。");
            }
            py::object value = peer[keys[i]];
            if (kPeerColumns[i].value == PeerValue::TextList) {
                if (!input::is_text_array(value)) {
                    refuse(quoted(at(key)) + "必须是文本数组。");
                }
                value = join_tags(value);
            } else if (!input::is_storable_text(value)) {
                refuse(quoted(at(key)) + "必须是文本。");
            }
            row[i + 1] = value;
        }
        for (size_t i = 0; i < kPeerColumnCount; ++i) {
            check_width(row[i + 1], widths[i], at(kPeerColumns[i].key));
        }
        upload.peers.append(row);
        ++index;
    }
    return upload;
}

}  // namespace

py::str document(py::handle uid) {
    json::JsonText document;
    document.raw("{\"tags\": [");
    py::dict colours;
    bool first = true;
    for (auto row : rows_of("CorvelTag", uid).attr("values_list")("tag_name", "tag_color")) {
        py::str name = row[py::int_(0)];
        py::str colour = row[py::int_(1)];
        document.raw(first ? "" : ", ");
        first = false;
        document.text(name);
        if (py::len(colour) == 0) {
            continue;
        }
        // A colour that is not integer text (typed on the admin site, say)
        // is left out; the tag itself is still listed.
        try {
            colours[name] = py::int_(colour);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_ValueError)) {
                throw;
            }
        }
    }
    // The peers are written as they are read, a chunk of rows at a time, so
    // that the book is held once, as JSON text.
    document.raw("], \"peers\": [");
    py::tuple fields(kPeerColumnCount);
    // Each member's text up to its value: `{"id": `, `, "username": `, ...
    std::array<std::string, kPeerColumnCount> members;
    for (size_t i = 0; i < kPeerColumnCount; ++i) {
        fields[i] = py::str(kPeerColumns[i].field);
        members[i] = std::string(i == 0 ? "{\"" : ", \"") + kPeerColumns[i].key + "\": ";
    }
    first = true;
    for (auto row : rows_of("CorvelPeer", uid).attr("values_list")(*fields).attr("iterator")()) {
        document.raw(first ? "" : ", ");
        first = false;
        py::tuple values = py::reinterpret_borrow<py::tuple>(row);
        for (size_t i = 0; i < kPeerColumnCount; ++i) {
            document.raw(members[i]);
            if (kPeerColumns[i].value == PeerValue::TextList) {
                document.split_list(values[i]);
            } else {
                document.text(values[i]);
            }
        }
        document.raw("}");
    }
    document.raw("], \"tag_colors\": ");
    document.text(djglue::global("json", "dumps")(colours));
    document.raw("}");
    return document.take();
}

py::dict download(py::handle uid) {
    py::dict reply("updated_at"_a = clock::now());
    reply["data"] = document(uid);
    return reply;
}

Counts replace(py::handle request, py::handle uid) {
    Upload upload = read_upload(request, uid);
    // All statements are built before the first runs (core/sql.hpp): over
    // HTTP, 16 connections, a book of 100 peers, 221 against 106 uploads a
    // second on SQLite, 729 against 561 on PostgreSQL (the ORM's delete and
    // bulk_create, runs side by side).
    std::vector<sql::Statement> writes;
    for (auto [rows, model, fields] :
         {std::tuple(upload.tags, "CorvelTag", tag_fields()), std::tuple(upload.peers, "CorvelPeer", peer_fields())}) {
        if (py::len(rows) == 0) {
            continue;
        }
        sql::TableOf table(model, fields);
        writes.push_back(
            {"DELETE FROM " + table.table() + " WHERE " + table.column(0) + " = %s", py::list(py::make_tuple(uid))});
        for (sql::Statement &insert : table.inserts(rows)) {
            writes.push_back(std::move(insert));
        }
    }
    sql::run(writes);
    return Counts{py::len(upload.peers), py::len(upload.tags)};
}

}  // namespace core::books
