/*
 * Turns a large XML export into JSON records one by one, without building the whole document.
 * open() checks the file, sets up expat and calls advance() until the root's start tag suspends
 * the parser. next_record() then resumes it until on_end() has closed a record and left it in
 * `ready`. The handlers keep the open elements of that record as a stack of Nodes, and the free
 * functions below fold the finished tree into JSON by dialect. Handlers cannot return a failure to
 * expat, so they leave it in `stop` and abort the parser, and advance() hands it out.
 */
#include "import/xml_source.hpp"

#include "common/files.hpp"
#include "common/os_error.hpp"
#include "common/text.hpp"
#include "import/expat_internal.hpp"
#include "import/text_internal.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

namespace import::xml_source {

std::string XmlError::display() const {
    switch (kind) {
    case Kind::refused:
        return message;
    case Kind::broken:
        return fmt::format("XML is broken at byte {}: {}", at, message);
    case Kind::read:
        return fmt::format("read error: {}", message);
    }
    // Reached only with a value outside the enumeration; the switch has no default, so compilers
    // can warn when a new kind is not handled.
    return {};
}

// The result is a view into `name` and must not outlive it. "a:b:c" gives "c", and a name without
// a colon comes back whole.
std::string_view local(std::string_view name) {
    const auto colon = name.rfind(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

namespace {

constexpr std::size_t read_chunk = 1'048'576;
constexpr std::size_t node_overhead = 64;

bool is_namespace_declaration(std::string_view name) {
    return name == "xmlns" || name.rfind("xmlns:", 0) == 0;
}

// `attributes` is expat's flat array of name, value, name, value, ended by a null pointer. The
// strings belong to expat and last only for the callback, so they are copied. The cost is added to
// `bytes`; namespace declarations are neither stored nor charged.
Node node_of(const XML_Char* name, const XML_Char** attributes, std::size_t& bytes) {
    Node node;
    node.name = std::string(local(name));
    bytes += node.name.size() + node_overhead;
    for (std::size_t i = 0; attributes[i] != nullptr; i += 2) {
        const std::string_view attribute = attributes[i];
        if (is_namespace_declaration(attribute)) {
            continue;
        }
        node.attributes.emplace_back(std::string(local(attribute)), attributes[i + 1]);
        bytes += attribute.size() + std::strlen(attributes[i + 1]) + node_overhead;
    }
    return node;
}

// An entity reference in an attribute value that XML does not predefine: expat leaves it out of the
// value silently, but such an attribute cannot be read as written, so the record is broken. Only
// attribute values can hold an ampersand inside a tag.
std::optional<std::string> undefined_reference(std::string_view tag) {
    for (std::size_t at = tag.find('&'); at != std::string_view::npos; at = tag.find('&', at + 1)) {
        const auto end = tag.find(';', at);
        // Without a ';' after this ampersand there is none after a later one either, so the search
        // can end.
        if (end == std::string_view::npos) {
            break;
        }
        const std::string_view name = tag.substr(at + 1, end - at - 1);
        // Expat resolves character references and the five predefined names itself, so the scan
        // goes on behind them: a="&lt;&eacute;" gives "eacute".
        if (name.empty() || name[0] == '#' || name == "lt" || name == "gt" || name == "amp" ||
            name == "quot" || name == "apos") {
            continue;
        }
        return std::string(name);
    }
    return std::nullopt;
}

} // namespace

// The expat callbacks hold a raw pointer to this object, so its address must not change while the
// parser lives. The reader keeps it behind a unique_ptr, and moving the reader leaves it in place.
struct XmlReader::State {
    std::filesystem::path path;
    int fd = -1;
    detail::ExpatParser parser;
    Dialect dialect = Dialect::adlib;
    bool done = false;
    std::uint64_t count = 0;
    // Name given by the latest <module> start tag, or nothing if that tag had none.
    std::optional<std::string> module;

    // Parsing state.
    bool root_seen = false;
    // Set when the last parse call stopped in a resumable way; expat must then be resumed before
    // it takes more input.
    bool suspended = false;
    // Set once a read has given 0 bytes and expat has been told that no more input follows.
    bool fed_final = false;
    std::uint64_t fed = 0;
    // Byte offset of the last markup or text a handler saw. `fed - progress` is thus roughly the
    // length of what expat has been given but not yet reported.
    std::uint64_t progress = 0;
    // Open elements of the current record, outermost first. Empty means the parser is outside a
    // record.
    std::vector<Node> stack;
    std::size_t record_bytes = 0;
    std::optional<Node> ready;
    // Failure left by a handler; it takes precedence over expat's own error code.
    std::optional<XmlError> stop;
    // Why the encoding the document declares cannot be read, when it cannot.
    std::string encoding_refusal;

    ~State() {
        if (fd >= 0) {
            ::close(fd);
        }
    }

    std::uint64_t offset() const {
        const XML_Index index = XML_GetCurrentByteIndex(parser.get());
        // Expat gives a negative index when it has no position; the count of bytes read stands in
        // for it.
        return index < 0 ? fed : static_cast<std::uint64_t>(index);
    }

    void mark() { progress = offset(); }

    void halt(XmlError error) {
        stop = std::move(error);
        // XML_FALSE aborts for good, unlike the resumable XML_TRUE used at the root and at a
        // record's end. The running parse call then returns an error, and advance() finds `stop`
        // set.
        XML_StopParser(parser.get(), XML_FALSE);
    }

    void broken(std::string message) {
        halt(XmlError{
            .kind = XmlError::Kind::broken, .message = std::move(message), .at = offset()});
    }

    void grow(std::size_t bytes) {
        record_bytes += bytes;
        if (record_bytes > max_record_bytes) {
            broken(fmt::format("a record is larger than {} bytes", max_record_bytes));
        }
    }

    // Looks at the raw bytes of the current tag, because in the values given to the handler an
    // undefined reference has already vanished. If expat has no context or the tag does not lie
    // wholly in it, there is nothing to check and the tag passes. On false the parser has already
    // been halted, so callers just return.
    bool attributes_readable() {
        int start = 0;
        int size = 0;
        const char* context = XML_GetInputContext(parser.get(), &start, &size);
        const int length = XML_GetCurrentByteCount(parser.get());
        if (context == nullptr || start < 0 || length <= 0 || start + length > size) {
            return true;
        }
        if (auto name = undefined_reference(
                std::string_view(context + start, static_cast<std::size_t>(length)))) {
            broken(fmt::format(
                "an attribute refers to the entity '{}', which XML does not predefine", *name));
            return false;
        }
        return true;
    }

    void on_start(const XML_Char* name, const XML_Char** attributes) {
        mark();
        // The first start tag of the document is the root. It decides the dialect and is not
        // itself stored as a Node.
        if (!root_seen) {
            root_seen = true;
            const std::string root(local(name));
            if (root == "adlibXML") {
                dialect = Dialect::adlib;
            } else if (root == "application") {
                dialect = Dialect::museum_plus;
            } else {
                halt(XmlError{.kind = XmlError::Kind::refused,
                              .message = fmt::format(
                                  "the root element <{}> is neither an Adlib/Axiell export "
                                  "(<adlibXML>) nor a MuseumPlus export (<application>)",
                                  common::repaired_utf8(root, common::Nul::invalid))});
                return;
            }
            // Suspending here lets open() return with the dialect known before a record is parsed.
            XML_StopParser(parser.get(), XML_TRUE);
            return;
        }
        if (!stack.empty()) {
            // Checked before the push, so the stack holds at most 256 elements and the 257th level
            // fails. This also bounds the recursion of adlib_value() and mp_fields() over the
            // finished tree.
            if (stack.size() >= max_depth) {
                broken(fmt::format("a record is nested more than {} levels deep", max_depth));
                return;
            }
            if (!attributes_readable()) {
                return;
            }
            std::size_t bytes = 0;
            stack.push_back(node_of(name, attributes, bytes));
            grow(bytes);
            return;
        }
        const std::string_view element = local(name);
        if (dialect == Dialect::museum_plus && element == "module") {
            // Cleared first, so that a module without a name does not pass on the name of the one
            // before it.
            module.reset();
            for (std::size_t i = 0; attributes[i] != nullptr; i += 2) {
                // The second test matters for a declaration such as xmlns:name, whose local part
                // is also "name".
                if (local(attributes[i]) == "name" && !is_namespace_declaration(attributes[i])) {
                    module = attributes[i + 1];
                    break;
                }
            }
            return;
        }
        // Other elements outside a record push nothing, so wrappers around the records are passed
        // over and their text is dropped by on_text().
        if ((dialect == Dialect::museum_plus && element == "moduleItem") ||
            (dialect == Dialect::adlib && element == "record")) {
            if (!attributes_readable()) {
                return;
            }
            record_bytes = 0;
            std::size_t bytes = 0;
            stack.push_back(node_of(name, attributes, bytes));
            grow(bytes);
        }
    }

    void on_end() {
        mark();
        if (stack.empty()) {
            return;
        }
        // A closed element moves into its parent, which keeps children in document order. For
        // <record><title>A</title></record>, title goes under record at its end tag; the end of
        // record then empties the stack and completes the tree.
        Node node = std::move(stack.back());
        stack.pop_back();
        if (!stack.empty()) {
            stack.back().children.push_back(std::move(node));
            return;
        }
        ready = std::move(node);
        // Stops before the next record can start, since `ready` has room for one.
        XML_StopParser(parser.get(), XML_TRUE);
    }

    void on_text(std::string_view text) {
        mark();
        if (!stack.empty()) {
            // Expat may deliver one run of text in several calls, so it is appended. Text around a
            // child is joined: a<b>x</b>c leaves "ac" in the parent and "x" in b.
            stack.back().text.append(text);
            grow(text.size());
        }
    }

    static void start_handler(void* data, const XML_Char* name, const XML_Char** attributes) {
        static_cast<State*>(data)->on_start(name, attributes);
    }

    static void end_handler(void* data, const XML_Char*) { static_cast<State*>(data)->on_end(); }

    static void text_handler(void* data, const XML_Char* text, int length) {
        static_cast<State*>(data)->on_text(
            std::string_view(text, static_cast<std::size_t>(length)));
    }

    static void skipped_handler(void* data, const XML_Char* name, int is_parameter_entity) {
        if (is_parameter_entity == 0) {
            auto* state = static_cast<State*>(data);
            // Puts the reference back into the text as it was written, for example "&eacute;".
            // Parameter entities are not part of the text and are ignored.
            state->on_text(fmt::format("&{};", name));
        }
    }

    // Comments and processing instructions hold no data but must move `progress`; otherwise a long
    // run of short ones would be taken for a single oversized token.
    static void comment_handler(void* data, const XML_Char*) { static_cast<State*>(data)->mark(); }

    static void instruction_handler(void* data, const XML_Char*, const XML_Char*) {
        static_cast<State*>(data)->mark();
    }

    static void doctype_handler(
        void* data, const XML_Char*, const XML_Char*, const XML_Char*, int has_internal_subset) {
        auto* state = static_cast<State*>(data);
        state->mark();
        // A document type that only names an external DTD passes, as it brings no declarations in
        // the file itself.
        if (has_internal_subset != 0) {
            state->broken(
                "the document type declares entities or other markup of its own, which is not "
                "read; export the file again without a document type");
        }
    }

    XmlError read_error(int code) const {
        return XmlError{.kind = XmlError::Kind::read, .message = common::errno_text(code)};
    }

    // Parses until a handler suspends the parser, or the input is used up. Gives a failure, or
    // nothing when the parser suspended or the whole file was parsed (`fed_final`).
    std::optional<XmlError> advance() {
        for (;;) {
            // A handler's failure stays set, so a later call gives it again and leaves the aborted
            // parser alone.
            if (stop) {
                return stop;
            }
            enum XML_Status status;
            if (suspended) {
                status = XML_ResumeParser(parser.get());
            } else if (fed_final) {
                return std::nullopt;
            } else {
                // The file is read straight into expat's own buffer, which saves a copy.
                void* buffer = XML_GetBuffer(parser.get(), static_cast<int>(read_chunk));
                if (buffer == nullptr) {
                    return XmlError{
                        .kind = XmlError::Kind::broken, .message = "out of memory", .at = fed};
                }
                ssize_t got = 0;
                do {
                    got = ::read(fd, buffer, read_chunk);
                } while (got < 0 && errno == EINTR);
                if (got < 0) {
                    return read_error(errno);
                }
                fed += static_cast<std::uint64_t>(got);
                // A read of 0 bytes is the end of the file. The empty last buffer makes expat
                // check that the document is complete: a file of 2.5 MiB goes in as 1, 1 and 0.5
                // MiB when the reads are full, then as 0 bytes.
                fed_final = got == 0;
                status = XML_ParseBuffer(
                    parser.get(), static_cast<int>(got), fed_final ? XML_TRUE : XML_FALSE);
            }
            suspended = status == XML_STATUS_SUSPENDED;
            if (status == XML_STATUS_ERROR) {
                // After halt() expat reports only that it was aborted, so the handler's own
                // message goes first.
                if (stop) {
                    return stop;
                }
                const XML_Error code = XML_GetErrorCode(parser.get());
                if (code == XML_ERROR_UNKNOWN_ENCODING && !encoding_refusal.empty()) {
                    return XmlError{.kind = XmlError::Kind::refused, .message = encoding_refusal};
                }
                // Expat also gives this code when the input ends with the root still open. That
                // covers three cases: no root at all, a cut inside a record, and a cut between
                // records, which counts as a normal end.
                if (fed_final && code == XML_ERROR_NO_ELEMENTS) {
                    if (!root_seen) {
                        return XmlError{.kind = XmlError::Kind::refused,
                                        .message = "the file holds no XML element"};
                    }
                    if (!stack.empty()) {
                        return XmlError{.kind = XmlError::Kind::broken,
                                        .message = "the file ends inside a record",
                                        .at = fed};
                    }
                    // The root element is left open at the end of the file: nothing more to read.
                    suspended = false;
                    return std::nullopt;
                }
                // Other errors at the end of the file, such as a tag cut in half, get the same
                // message while a record is open.
                if (fed_final && !stack.empty()) {
                    return XmlError{.kind = XmlError::Kind::broken,
                                    .message = "the file ends inside a record",
                                    .at = fed};
                }
                return XmlError{.kind = XmlError::Kind::broken,
                                .message = XML_ErrorString(code),
                                .at = offset()};
            }
            if (suspended) {
                return std::nullopt;
            }
            // Reached when a chunk was used up without a suspension. A token that stays incomplete
            // makes expat buffer more and more, so it is limited here: a comment opening at byte
            // 100 passes at 64 MiB fed and fails at 65 MiB.
            if (fed - progress > max_record_bytes) {
                return XmlError{.kind = XmlError::Kind::broken,
                                .message = fmt::format("a piece of markup is longer than {} bytes",
                                                       max_record_bytes),
                                .at = progress};
            }
        }
    }
};

XmlReader::XmlReader(std::unique_ptr<State> state)
    : state_(std::move(state)) {}

// Defaulted here and not in the header because destroying the unique_ptr needs the complete State.
// A moved-from reader has no state, so its other methods must not be called.
XmlReader::XmlReader(XmlReader&&) noexcept = default;
XmlReader& XmlReader::operator=(XmlReader&&) noexcept = default;
XmlReader::~XmlReader() = default;

Dialect XmlReader::dialect() const {
    return state_->dialect;
}

std::uint64_t XmlReader::count() const {
    return state_->count;
}

tl::expected<XmlReader, XmlError> XmlReader::open(const std::filesystem::path& path) {
    auto state = std::make_unique<State>();
    // Kept so that seek() can open the file again.
    state->path = path;
    // Never waits at the open (a named pipe with no writer), and reads nothing but a regular file.
    state->fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (state->fd < 0) {
        return tl::unexpected(state->read_error(errno));
    }
    if (auto refused = common::not_regular_file(state->fd, path)) {
        return tl::unexpected(XmlError{.kind = XmlError::Kind::read, .message = *refused});
    }
    unsigned char mark[2] = {0, 0};
    ssize_t got = 0;
    do {
        // pread leaves the file position at 0, so advance() still reads from the first byte. A
        // file shorter than two bytes goes on to expat.
        got = ::pread(state->fd, mark, 2, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        return tl::unexpected(state->read_error(errno));
    }
    if (got == 2 &&
        ((mark[0] == 0xFF && mark[1] == 0xFE) || (mark[0] == 0xFE && mark[1] == 0xFF))) {
        return tl::unexpected(XmlError{.kind = XmlError::Kind::refused,
                                       .message = "the export is UTF-16; save it again as UTF-8"});
    }
    state->parser = detail::make_parser(state.get());
    if (!state->parser) {
        return tl::unexpected(XmlError{.kind = XmlError::Kind::read, .message = "out of memory"});
    }
    XML_Parser parser = state->parser.get();
    // A foreign DTD makes expat pass references to undeclared entities to the skipped-entity
    // handler instead of failing, so that text keeps them as written; nothing is loaded for it.
    XML_UseForeignDTD(parser, XML_TRUE);
    XML_SetElementHandler(parser, State::start_handler, State::end_handler);
    XML_SetCharacterDataHandler(parser, State::text_handler);
    XML_SetSkippedEntityHandler(parser, State::skipped_handler);
    XML_SetCommentHandler(parser, State::comment_handler);
    XML_SetProcessingInstructionHandler(parser, State::instruction_handler);
    XML_SetStartDoctypeDeclHandler(parser, State::doctype_handler);
    // Keeps a pointer to the string inside State, which advance() reads when expat reports an
    // unknown encoding.
    detail::decode_single_byte_encodings(parser, &state->encoding_refusal);
    // All handlers must be set by now: this call parses as far as the root's start tag.
    if (auto failure = state->advance()) {
        return tl::unexpected(std::move(*failure));
    }
    if (!state->root_seen) {
        return tl::unexpected(
            XmlError{.kind = XmlError::Kind::refused, .message = "the file holds no XML element"});
    }
    return XmlReader(std::move(state));
}

namespace {

nlohmann::json adlib_record(const Node& record) {
    std::vector<std::pair<std::string, nlohmann::json>> pairs;
    for (const auto& [name, value] : record.attributes) {
        // An XML name cannot start with '@', so an attribute never collides with a child element
        // of the same name.
        pairs.emplace_back("@" + name, value);
    }
    for (const Node& child : record.children) {
        pairs.emplace_back(child.name, adlib_value(child));
    }
    return fold(std::move(pairs));
}

nlohmann::json museum_plus_record(const Node& item, const std::optional<std::string>& module) {
    std::vector<std::pair<std::string, nlohmann::json>> pairs;
    for (const auto& [name, value] : item.attributes) {
        pairs.emplace_back("@" + name, value);
    }
    if (module) {
        // If the item has a module attribute of its own, fold() joins both under "@module", the
        // item's value first.
        pairs.emplace_back("@module", *module);
    }
    for (auto& field : mp_fields(item)) {
        pairs.push_back(std::move(field));
    }
    return fold(std::move(pairs));
}

// Looks at direct children only. The pointer leads into `node` and is valid while its children
// stay unchanged.
const Node* first_child(const Node& node, std::string_view name) {
    for (const Node& child : node.children) {
        if (child.name == name) {
            return &child;
        }
    }
    return nullptr;
}

const std::string* first_attribute(const Node& node, std::string_view name) {
    for (const auto& [key, value] : node.attributes) {
        if (key == name) {
            return &value;
        }
    }
    return nullptr;
}

} // namespace

tl::expected<std::optional<nlohmann::json>, XmlError> XmlReader::next_record() {
    State& s = *state_;
    if (s.done) {
        return std::nullopt;
    }
    while (!s.ready) {
        if (auto failure = s.advance()) {
            return tl::unexpected(std::move(*failure));
        }
        // No record, no suspension and no input left together mean the end; `done` makes later
        // calls answer without the parser.
        if (!s.ready && !s.suspended && s.fed_final) {
            s.done = true;
            return std::nullopt;
        }
    }
    Node record = std::move(*s.ready);
    // Must be emptied, or the loop above would be skipped next time and the moved-from node handed
    // out as a record.
    s.ready.reset();
    ++s.count;
    // The parser is still suspended at this item's end tag, so `module` is the one the item stands
    // in.
    return s.dialect == Dialect::adlib ? adlib_record(record)
                                       : museum_plus_record(record, s.module);
}

tl::expected<void, XmlError> XmlReader::seek(std::uint64_t records) {
    // The current reader is replaced only after the open succeeded; if it fails, the old position
    // is kept. A failure while skipping leaves the new reader where it stopped.
    auto fresh = open(state_->path);
    if (!fresh) {
        return tl::unexpected(std::move(fresh).error());
    }
    *this = std::move(*fresh);
    while (state_->count < records) {
        // Skipped records are parsed and converted in full, so the cost grows with `records`.
        // seek(2) reads two, and the next call gives the third; a shorter file is not an error.
        auto record = next_record();
        if (!record) {
            return tl::unexpected(std::move(record).error());
        }
        if (!*record) {
            break;
        }
    }
    return {};
}

nlohmann::json fold(std::vector<std::pair<std::string, nlohmann::json>> pairs) {
    nlohmann::json object = nlohmann::json::object();
    // Keys whose array was made here. The type of a value cannot tell this, as a group's value is
    // an array already: [x] followed by [y] must become [[x],[y]], not [x,[y]].
    std::set<std::string> folded;
    for (auto& [key, value] : pairs) {
        auto found = object.find(key);
        if (found == object.end()) {
            object.emplace(key, std::move(value));
        } else if (folded.contains(key)) {
            found->push_back(std::move(value));
        } else {
            nlohmann::json array = nlohmann::json::array();
            array.push_back(std::move(*found));
            array.push_back(std::move(value));
            *found = std::move(array);
            folded.insert(key);
        }
    }
    return object;
}

// A leaf becomes its text, without its attributes. An element with nothing but <value> children
// becomes the text of the first: values A and B give "A". Any other becomes an object of its
// attributes and children, built recursively, in which its own text does not appear.
nlohmann::json adlib_value(const Node& element) {
    if (element.children.empty()) {
        return element.text;
    }
    bool all_values = true;
    for (const Node& child : element.children) {
        all_values = all_values && child.name == "value";
    }
    if (all_values) {
        return element.children.front().text;
    }
    std::vector<std::pair<std::string, nlohmann::json>> pairs;
    for (const auto& [name, value] : element.attributes) {
        pairs.emplace_back("@" + name, value);
    }
    for (const Node& child : element.children) {
        pairs.emplace_back(child.name, adlib_value(child));
    }
    return fold(std::move(pairs));
}

// Returns pairs and not an object, so that callers can put attributes in front and fold them all
// together. Children without a name attribute or of a kind not handled below are left out.
std::vector<std::pair<std::string, nlohmann::json>> mp_fields(const Node& item) {
    std::vector<std::pair<std::string, nlohmann::json>> fields;
    for (const Node& child : item.children) {
        const std::string* key = first_attribute(child, "name");
        if (key == nullptr) {
            continue;
        }
        const std::string& kind = child.name;
        if (kind == "dataField" || kind == "systemField" || kind == "virtualField") {
            // <value> is preferred to <formattedValue>, and the field's own text is used when it
            // has neither.
            const Node* value = first_child(child, "value");
            if (value == nullptr) {
                value = first_child(child, "formattedValue");
            }
            fields.emplace_back(*key, value != nullptr ? value->text : child.text);
        } else if (kind == "vocabularyReference") {
            // Stays empty when no text is found, so the key still appears in the record.
            std::string text;
            if (const Node* entry = first_child(child, "vocabularyReferenceItem")) {
                if (const Node* formatted = first_child(*entry, "formattedValue")) {
                    text = formatted->text;
                } else if (const std::string* name = first_attribute(*entry, "name")) {
                    text = *name;
                }
            }
            fields.emplace_back(*key, std::move(text));
        } else if (kind == "repeatableGroup") {
            // An array even for one entry or none, so a single group keeps the same shape as
            // several.
            nlohmann::json group = nlohmann::json::array();
            for (const Node& entry : child.children) {
                if (entry.name != "repeatableGroupItem") {
                    continue;
                }
                std::vector<std::pair<std::string, nlohmann::json>> pairs;
                for (const auto& [name, value] : entry.attributes) {
                    pairs.emplace_back("@" + name, value);
                }
                for (auto& field : mp_fields(entry)) {
                    pairs.push_back(std::move(field));
                }
                group.push_back(fold(std::move(pairs)));
            }
            fields.emplace_back(*key, std::move(group));
        } else if (kind == "moduleReference") {
            nlohmann::json references = nlohmann::json::array();
            for (const Node& entry : child.children) {
                if (entry.name != "moduleReferenceItem") {
                    continue;
                }
                // A key is set only if its source is there, so a reference with neither becomes an
                // empty object.
                nlohmann::json reference = nlohmann::json::object();
                if (const std::string* id = first_attribute(entry, "moduleItemId")) {
                    reference["id"] = *id;
                }
                if (const Node* formatted = first_child(entry, "formattedValue")) {
                    reference["name"] = formatted->text;
                }
                references.push_back(std::move(reference));
            }
            fields.emplace_back(*key, std::move(references));
        }
    }
    return fields;
}

} // namespace import::xml_source
