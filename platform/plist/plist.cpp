/*
 * Parses an XML property list with libxml2 into a Value tree. parse checks the size and sets up a
 * parser context whose entity-declaration handler aborts the parse. It then reads the document and
 * converts the first element under <plist> through value_of, which recurses into arrays and dicts
 * and skips nodes that are not elements, such as whitespace text and comments. read_file reads at
 * most one byte past max_size and puts the path in front of any error. string_at then walks nested
 * dictionaries by key.
 */
#include <platform/plist/plist.h>

#include <charconv>
#include <fstream>

#include <libxml/parser.h>
#include <libxml/tree.h>

namespace platform::plist {

namespace {

// Deleters for unique_ptr, so that every early return frees the libxml2 document and parser
// context.
struct DocumentDeleter {
    void operator()(xmlDoc* document) const { xmlFreeDoc(document); }
};
using Document = std::unique_ptr<xmlDoc, DocumentDeleter>;

struct ParserDeleter {
    void operator()(xmlParserCtxt* parser) const { xmlFreeParserCtxt(parser); }
};
using Parser = std::unique_ptr<xmlParserCtxt, ParserDeleter>;

// Stops the parse at the first declaration: reading a node's text would expand
// every reference to an entity, so a small file could become gigabytes.
void refuse_entity(void* context, xmlChar const*, int, xmlChar const*, xmlChar const*, xmlChar*)
{
    // _private points at the flag that parse owns. parse reads the flag before it looks at the
    // document, so a stopped parse is reported as an entity declaration, not as malformed XML.
    auto* parser = static_cast<xmlParserCtxt*>(context);
    *static_cast<bool*>(parser->_private) = true;
    xmlStopParser(parser);
}

struct XmlTextDeleter {
    void operator()(xmlChar* text) const { xmlFree(text); }
};

std::string_view name_of(xmlNode const* node) { return reinterpret_cast<char const*>(node->name); }

std::string text_of(xmlNode const* node)
{
    // xmlNodeGetContent joins the text of all descendants into a new buffer, which is released
    // with xmlFree.
    std::unique_ptr<xmlChar, XmlTextDeleter> content(xmlNodeGetContent(node));
    return content ? std::string(reinterpret_cast<char const*>(content.get())) : std::string();
}

xmlNode const* next_element(xmlNode const* node)
{
    // Null when no element remains among this node and its later siblings.
    while (node && node->type != XML_ELEMENT_NODE)
        node = node->next;
    return node;
}

Result<Value> value_of(xmlNode const* node, int depth)
{
    // A hostile file must not exhaust the stack.
    if (depth > 64)
        return fail("nested too deeply");
    auto const name = name_of(node);
    // These kinds keep their raw text, so <real>3.5</real> becomes the string "3.5".
    if (name == "string" || name == "data" || name == "date" || name == "real")
        return Value { text_of(node) };
    if (name == "true" || name == "false")
        return Value { name == "true" };
    if (name == "integer") {
        auto const text = text_of(node);
        std::int64_t number = 0;
        // The whole text has to be a base-10 int64. Empty text, " 42", "42abc", "+5" and values
        // out of range all fail.
        auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
        if (error != std::errc() || end != text.data() + text.size())
            return fail("integer \"{}\" is not a number", text);
        return Value { number };
    }
    if (name == "array") {
        Array array;
        for (auto const* child = next_element(node->children); child; child = next_element(child->next))
            array.push_back(TRY(value_of(child, depth + 1)));
        return Value { std::move(array) };
    }
    if (name == "dict") {
        Dictionary dictionary;
        // Children come in key/value pairs. Setting child to the value lets the loop's step move
        // to the element after it. A repeated key keeps its last value, through insert_or_assign.
        for (auto const* child = next_element(node->children); child; child = next_element(child->next)) {
            if (name_of(child) != "key")
                return fail("<{}> where a <key> belongs", name_of(child));
            auto key = text_of(child);
            auto const* value = next_element(child->next);
            if (!value)
                return fail("key \"{}\" has no value", key);
            dictionary.insert_or_assign(std::move(key), TRY(value_of(value, depth + 1)));
            child = value;
        }
        return Value { std::move(dictionary) };
    }
    return fail("unknown element <{}>", name);
}

}

Result<Value> parse(std::string_view xml)
{
    // Checked first, so an oversized input never reaches libxml2, whose length argument is an int.
    if (xml.size() > max_size)
        return fail("larger than a property list may be ({} bytes)", max_size);
    Parser parser(xmlNewParserCtxt());
    if (!parser)
        return fail("no memory for the XML parser");
    bool declares_entities = false;
    parser->_private = &declares_entities;
    parser->sax->entityDecl = refuse_entity;
    // No network, no entity substitution, no DTD loading: a property list names a DTD it never needs.
    Document document(xmlCtxtReadMemory(parser.get(), xml.data(), int(xml.size()), nullptr, nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    // Checked before the document, because a parse stopped by refuse_entity may also leave no
    // document.
    if (declares_entities)
        return fail("declares entities, which a property list has no use for");
    if (!document)
        return fail("not well-formed XML");
    auto const* root = xmlDocGetRootElement(document.get());
    if (!root || name_of(root) != "plist")
        return fail("no <plist> element");
    auto const* top = next_element(root->children);
    if (!top)
        return fail("empty <plist>");
    return value_of(top, 0);
}

Result<Value> read_file(std::filesystem::path const& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return fail("{}: cannot be read", path.string());
    // One byte past the bound is enough for parse to refuse it.
    std::string text(max_size + 1, '\0');
    file.read(text.data(), std::streamsize(text.size()));
    if (file.bad())
        return fail("{}: cannot be read", path.string());
    // A file shorter than the buffer sets eof and fail but not bad, so this is the normal path;
    // gcount is the number of bytes actually read.
    text.resize(std::size_t(file.gcount()));
    auto value = parse(text);
    if (!value)
        return std::unexpected(value.error().context(path.string()));
    return value;
}

std::optional<std::string> string_at(Value const& root, std::initializer_list<std::string_view> keys)
{
    Value const* value = &root;
    // With an empty key list, the root itself is returned if it is a string.
    for (auto const key : keys) {
        auto const* dictionary = value->dictionary();
        if (!dictionary)
            return std::nullopt;
        auto const found = dictionary->find(key);
        if (found == dictionary->end())
            return std::nullopt;
        value = &found->second;
    }
    if (auto const* text = value->string())
        return *text;
    return std::nullopt;
}

}
