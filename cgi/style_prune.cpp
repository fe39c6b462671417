// Reading a style sheet trimmed to the templates that one document can use.
#include "cgi/style_prune.h"

#include <libxml/parser.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "cgi/xml_holders.h"

namespace WYN {

namespace {

const char kXslNamespace[] = "http://www.w3.org/1999/XSL/Transform";

const char* text_of(const xmlChar* s) {
    return reinterpret_cast<const char*>(s);
}

bool is_xsl_uri(const xmlChar* uri) {
    return uri != nullptr && strcmp(text_of(uri), kXslNamespace) == 0;
}

bool is_xsl(xmlNodePtr node, const char* name) {
    return node->type == XML_ELEMENT_NODE && node->ns != nullptr && is_xsl_uri(node->ns->href) &&
           (name == nullptr || strcmp(text_of(node->name), name) == 0);
}

std::string attribute(xmlNodePtr node, const char* name) {
    XmlCharHolder value(xmlGetNoNsProp(node, BAD_CAST name));
    return value ? text_of(value.get()) : "";
}

// Visits every element below and including node, in document order, without recursion.
template <typename Visit>
void for_each_element(xmlNodePtr node, Visit visit) {
    xmlNodePtr top = node;
    while (node != nullptr) {
        if (node->type == XML_ELEMENT_NODE) {
            visit(node);
        }
        if (node->children != nullptr && node->type == XML_ELEMENT_NODE) {
            node = node->children;
            continue;
        }
        while (node != top && node->next == nullptr) {
            node = node->parent;
        }
        if (node == top) {
            return;
        }
        node = node->next;
    }
}

// What could let a template match a node outside the source document (document(), node-set(),
// extension elements) or bring templates from elsewhere: a sheet with any of it is kept whole.
bool reaches_beyond(std::string_view attribute_value) {
    return attribute_value.find("document") != std::string_view::npos ||
           attribute_value.find("node-set") != std::string_view::npos;
}
bool reaches_beyond(bool in_xsl, const char* localname) {
    return in_xsl && (strcmp(localname, "import") == 0 || strcmp(localname, "include") == 0 ||
                      strcmp(localname, "apply-imports") == 0);
}
bool is_extension_declaration(const char* attribute_localname) {
    return strcmp(attribute_localname, "extension-element-prefixes") == 0;
}

bool reaches_beyond_source(xmlNodePtr root) {
    bool beyond = false;
    for_each_element(root, [&](xmlNodePtr el) {
        beyond = beyond || reaches_beyond(is_xsl(el, nullptr), text_of(el->name));
        for (xmlAttrPtr a = el->properties; a != nullptr && !beyond; a = a->next) {
            beyond = is_extension_declaration(text_of(a->name));
            for (xmlNodePtr v = a->children; v != nullptr && !beyond; v = v->next) {
                beyond = v->content != nullptr && reaches_beyond(text_of(v->content));
            }
        }
    });
    return beyond;
}

bool is_plain_name(std::string_view s) {
    if (s.empty() || !(isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) {
        return false;
    }
    for (unsigned char c : s) {
        if (!(isalnum(c) || c == '_' || c == '-' || c == '.')) {
            return false;
        }
    }
    return true;
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && isspace(static_cast<unsigned char>(s.front()))) {
        s.remove_prefix(1);
    }
    while (!s.empty() && isspace(static_cast<unsigned char>(s.back()))) {
        s.remove_suffix(1);
    }
    return s;
}

// The element names that the alternatives of a match pattern end in. False when some
// alternative could match a node other than an element of a known name ("*", "/", "text()",
// "@id", an axis or a prefixed name): such a pattern counts as matching always.
bool pattern_names(std::string_view pattern, std::vector<std::string_view>& names) {
    int depth = 0;
    char quote = 0;
    size_t step_start = 0;
    size_t step_end = std::string_view::npos;
    auto close_alternative = [&](size_t end) {
        const size_t stop = step_end != std::string_view::npos ? step_end : end;
        const std::string_view step = trimmed(pattern.substr(step_start, stop - step_start));
        names.push_back(step);
        return is_plain_name(step);
    };
    for (size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (quote != 0) {
            quote = c == quote ? 0 : quote;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '[' || c == '(') {
            if (depth == 0 && c == '[' && step_end == std::string_view::npos) {
                step_end = i;
            }
            ++depth;
        } else if (c == ']' || c == ')') {
            --depth;
        } else if (depth == 0 && c == '/') {
            step_start = i + 1;
            step_end = std::string_view::npos;
        } else if (depth == 0 && c == '|') {
            if (!close_alternative(i)) {
                return false;
            }
            step_start = i + 1;
            step_end = std::string_view::npos;
        }
    }
    return quote == 0 && depth == 0 && close_alternative(pattern.size());
}

// The distinct element names of the source document. Names that come from the document's
// dictionary repeat as one pointer, so most elements cost a pointer lookup.
class SourceNames {
  public:
    explicit SourceNames(xmlDocPtr source) {
        xmlNodePtr root = source != nullptr ? xmlDocGetRootElement(source) : nullptr;
        if (root == nullptr) {
            return;
        }
        const xmlChar* last = nullptr;
        for_each_element(root, [&](xmlNodePtr el) {
            if (el->name == last || !seen_.insert(el->name).second) {
                return;
            }
            last = el->name;
            names_.insert(text_of(el->name));
        });
    }

    // Whether the pattern can match an element of the document.
    bool may_match(std::string_view pattern) const {
        std::vector<std::string_view> names;
        if (!pattern_names(pattern, names)) {
            return true;
        }
        for (std::string_view n : names) {
            if (names_.count(n) > 0) {
                return true;
            }
        }
        return false;
    }

  private:
    std::unordered_set<const xmlChar*> seen_;
    std::unordered_set<std::string_view> names_;
};

struct TemplateInfo {
    xmlNodePtr node;
    std::string name;
    bool kept;
};

void add_called_names(xmlNodePtr top, std::unordered_set<std::string>& called,
                      std::vector<std::string>& fresh) {
    for_each_element(top, [&](xmlNodePtr el) {
        if (is_xsl(el, "call-template")) {
            std::string name = attribute(el, "name");
            if (called.insert(name).second) {
                fresh.push_back(std::move(name));
            }
        }
    });
}

bool is_sheet(xmlNodePtr root) {
    return root != nullptr && (is_xsl(root, "stylesheet") || is_xsl(root, "transform"));
}

// REQUIRES: style's root is_sheet and does not reach beyond the source.
int prune(xmlNodePtr root, const SourceNames& names) {
    // Kept from the start: a template whose pattern may match, one without match or name (the
    // compiler reports it), and one with a prefixed name, which a call may spell with another
    // prefix. Named templates join while anything kept calls them.
    std::vector<TemplateInfo> templates;
    std::unordered_set<std::string> called;
    std::vector<std::string> fresh;
    for (xmlNodePtr child = root->children; child != nullptr; child = child->next) {
        if (child->type != XML_ELEMENT_NODE) {
            continue;
        }
        if (!is_xsl(child, "template")) {
            add_called_names(child, called, fresh);
            continue;
        }
        const bool has_match = xmlHasNsProp(child, BAD_CAST "match", nullptr) != nullptr;
        std::string name = attribute(child, "name");
        const bool kept = (has_match ? names.may_match(attribute(child, "match")) : name.empty()) ||
                          name.find(':') != std::string::npos;
        templates.push_back({child, std::move(name), kept});
        if (kept) {
            add_called_names(child, called, fresh);
        }
    }
    while (!fresh.empty()) {
        fresh.clear();
        for (TemplateInfo& t : templates) {
            if (!t.kept && !t.name.empty() && called.count(t.name) > 0) {
                t.kept = true;
                add_called_names(t.node, called, fresh);
            }
        }
    }
    int removed = 0;
    for (TemplateInfo& t : templates) {
        if (!t.kept) {
            xmlUnlinkNode(t.node);
            xmlFreeNode(t.node);
            ++removed;
        }
    }
    return removed;
}

// The cut before parsing: top-level templates that only match elements the source lacks and
// that nothing left calls by name are taken out of the sheet's text, each replaced by the line
// ends it held so that libxml2 and libxslt report the same line numbers; top-level comments go
// the same way. The scan reads the top-level tags with their quoted attribute values, comments,
// CDATA sections and processing instructions; inside a template it only looks for its end tag
// and its calls, so libxml2 checks the templates that stay and no longer sees those cut.
// Anything the scan does not expect (a document type declaration, an unbalanced top-level tag,
// an import) leaves the text whole for libxml2 to judge; an entity reference in a template's
// attributes keeps that template.
class TemplateCutter {
  public:
    TemplateCutter(std::string_view text, const SourceNames& names) : text_(text), names_(names) {}

    // The text with the cuts made, or empty when nothing can be cut.
    std::string cut() {
        if (!scan()) {
            return "";
        }
        std::string out;
        size_t from = 0;
        for (const auto& c : cuts_) {
            out.append(text_.substr(from, c.first - from));
            out.append(static_cast<size_t>(
                           std::count(text_.begin() + c.first, text_.begin() + c.second, '\n')),
                       '\n');
            from = c.second;
        }
        out.append(text_.substr(from));
        return out;
    }

  private:
    struct Tag {
        std::string_view name;
        std::vector<std::pair<std::string_view, std::string_view>> attributes;
        bool empty = false;
    };

    bool at(std::string_view s) const {
        return pos_ < text_.size() && text_[pos_] == s[0] && text_.substr(pos_, s.size()) == s;
    }

    bool skip_past(std::string_view end) {
        const size_t found = text_.find(end, pos_);
        if (found == std::string_view::npos) {
            return false;
        }
        pos_ = found + end.size();
        return true;
    }

    static bool is_blank(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

    void skip_blanks() {
        while (pos_ < text_.size() && is_blank(text_[pos_])) {
            ++pos_;
        }
    }

    std::string_view read_name() {
        const size_t start = pos_;
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (is_blank(c) || c == '/' || c == '>' || c == '=' || c == '<' || c == '"' ||
                c == '\'') {
                break;
            }
            ++pos_;
        }
        return text_.substr(start, pos_ - start);
    }

    // A comment, CDATA section or processing instruction at pos_: skipped. False otherwise.
    bool skip_markup(bool& ok) {
        ok = true;
        if (at("<!--")) {
            ok = skip_past("-->");
        } else if (at("<![CDATA[")) {
            ok = skip_past("]]>");
        } else if (at("<?")) {
            ok = skip_past("?>");
        } else if (at("<!")) {
            ok = false;
        } else {
            return false;
        }
        return true;
    }

    // Markup outside the templates, as skip_markup; a comment there is cut as well, since
    // the text around it is only the blanks between top-level elements.
    bool skip_outer_markup(bool& ok) {
        const size_t start = pos_;
        const bool comment = at("<!--");
        if (!skip_markup(ok)) {
            return false;
        }
        if (ok && comment) {
            cuts_.emplace_back(start, pos_);
        }
        return true;
    }

    // Moves pos_ to the next start or end tag, past comments, CDATA sections and processing
    // instructions (outer: outside the templates). False at the end of the text or at markup
    // that it cannot read.
    bool next_tag(bool outer) {
        while (true) {
            pos_ = text_.find('<', pos_);
            if (pos_ == std::string_view::npos) {
                return false;
            }
            bool ok = true;
            if (!(outer ? skip_outer_markup(ok) : skip_markup(ok))) {
                return true;
            }
            if (!ok) {
                return false;
            }
        }
    }

    // A start tag at pos_ ('<' and a name).
    bool read_start_tag(Tag& tag) {
        ++pos_;
        tag.name = read_name();
        if (tag.name.empty()) {
            return false;
        }
        while (true) {
            skip_blanks();
            if (at("/>")) {
                pos_ += 2;
                tag.empty = true;
                return true;
            }
            if (at(">")) {
                ++pos_;
                return true;
            }
            const std::string_view name = read_name();
            skip_blanks();
            if (name.empty() || !at("=")) {
                return false;
            }
            ++pos_;
            skip_blanks();
            if (pos_ >= text_.size() || (text_[pos_] != '"' && text_[pos_] != '\'')) {
                return false;
            }
            const char quote = text_[pos_++];
            const size_t end = text_.find(quote, pos_);
            if (end == std::string_view::npos) {
                return false;
            }
            const std::string_view value = text_.substr(pos_, end - pos_);
            if (value.find('<') != std::string_view::npos) {
                return false;
            }
            tag.attributes.emplace_back(name, value);
            pos_ = end + 1;
        }
    }

    // An end tag of name at pos_.
    bool read_end_tag(std::string_view name) {
        pos_ += 2;
        if (read_name() != name) {
            return false;
        }
        skip_blanks();
        if (!at(">")) {
            return false;
        }
        ++pos_;
        return true;
    }

    // The content and end tag of an element whose start tag has just been read.
    bool skip_content(std::string_view name) {
        std::vector<std::string_view> open{name};
        while (!open.empty()) {
            if (!next_tag(false)) {
                return false;
            }
            if (at("</")) {
                if (!read_end_tag(open.back())) {
                    return false;
                }
                open.pop_back();
            } else {
                Tag tag;
                if (!read_start_tag(tag)) {
                    return false;
                }
                if (!tag.empty) {
                    open.push_back(tag.name);
                }
            }
        }
        return true;
    }

    // The content and end tag of a template, whose start tag has just been read. Templates do
    // not nest, so its end is the first end tag of its name outside comments and CDATA.
    bool skip_template_content(std::string_view name) {
        while (true) {
            if (!next_tag(false)) {
                return false;
            }
            const bool end = pos_ + 1 < text_.size() && text_[pos_ + 1] == '/';
            const size_t name_at = pos_ + (end ? 2 : 1);
            if (name_at + name.size() < text_.size() &&
                text_.compare(name_at, name.size(), name) == 0) {
                const char after = text_[name_at + name.size()];
                if (is_blank(after) || after == '>' || after == '/') {
                    return end && read_end_tag(name);
                }
            }
            ++pos_;
        }
    }

    bool scan() {
        if (at("\xEF\xBB\xBF")) {
            pos_ = 3;
        }
        // The prolog, then the root: an xsl:stylesheet or xsl:transform with its prefix.
        while (true) {
            skip_blanks();
            bool ok = true;
            if (!at("<") || !skip_outer_markup(ok)) {
                break;
            }
            if (!ok) {
                return false;
            }
        }
        Tag root;
        if (!at("<") || !read_start_tag(root) || root.empty) {
            return false;
        }
        std::string prefix;
        for (const auto& a : root.attributes) {
            if (a.first.substr(0, 6) == "xmlns:" && a.second == kXslNamespace) {
                prefix = std::string(a.first.substr(6)) + ":";
            }
        }
        if (prefix.empty() ||
            (root.name != prefix + "stylesheet" && root.name != prefix + "transform")) {
            return false;
        }
        const std::string template_name = prefix + "template";
        call_tag_ = "<" + prefix + "call-template";
        std::vector<TopTemplate> templates;
        std::unordered_set<std::string_view> called;
        while (true) {
            if (!next_tag(true)) {
                return false;
            }
            if (at("</")) {
                return read_end_tag(root.name) && cut_unreached(templates, called);
            }
            const size_t start = pos_;
            Tag tag;
            if (!read_start_tag(tag)) {
                return false;
            }
            if (tag.name == prefix + "import" || tag.name == prefix + "include") {
                return false;
            }
            const bool is_template = tag.name == template_name;
            if (!tag.empty &&
                !(is_template ? skip_template_content(tag.name) : skip_content(tag.name))) {
                return false;
            }
            if (is_template) {
                templates.push_back(top_template(tag, start, pos_));
            } else if (!add_calls(start, pos_, called)) {
                return false;
            }
        }
    }

    // A top-level template: its text, its name, and whether it stays whatever calls it.
    struct TopTemplate {
        size_t start;
        size_t end;
        std::string_view name;
        bool kept;
    };

    TopTemplate top_template(const Tag& tag, size_t start, size_t end) const {
        TopTemplate t{start, end, {}, false};
        std::string_view match;
        bool has_match = false;
        for (const auto& a : tag.attributes) {
            if (a.first.substr(0, 5) == "xmlns" || a.second.find('&') != std::string_view::npos) {
                t.kept = true;
            } else if (a.first == "match") {
                match = a.second;
                has_match = true;
            } else if (a.first == "name") {
                t.name = a.second;
                t.kept = t.kept || a.second.find(':') != std::string_view::npos;
            }
        }
        // Without match and name it is kept for the compiler to report.
        t.kept = t.kept || (has_match ? names_.may_match(match) : t.name.empty());
        return t;
    }

    // The names of the templates called between from and to. False when a call's tag cannot
    // be read.
    bool add_calls(size_t from, size_t to, std::unordered_set<std::string_view>& called) {
        const size_t saved = pos_;
        const std::string_view range = text_.substr(0, to);
        for (size_t at_call = range.find(call_tag_, from); at_call != std::string_view::npos;
             at_call = range.find(call_tag_, at_call + 1)) {
            pos_ = at_call;
            Tag tag;
            if (!read_start_tag(tag)) {
                return false;
            }
            for (const auto& a : tag.attributes) {
                if (a.first == "name") {
                    called.insert(a.second);
                }
            }
        }
        pos_ = saved;
        return true;
    }

    // Cuts the templates that nothing kept calls, in the order of the text.
    bool cut_unreached(std::vector<TopTemplate>& templates,
                       std::unordered_set<std::string_view>& called) {
        for (const TopTemplate& t : templates) {
            if (t.kept && !add_calls(t.start, t.end, called)) {
                return false;
            }
        }
        for (bool more = true; more;) {
            more = false;
            for (TopTemplate& t : templates) {
                if (!t.kept && !t.name.empty() && called.count(t.name) > 0) {
                    t.kept = more = true;
                    if (!add_calls(t.start, t.end, called)) {
                        return false;
                    }
                }
            }
        }
        for (const TopTemplate& t : templates) {
            if (!t.kept) {
                cuts_.emplace_back(t.start, t.end);
            }
        }
        std::sort(cuts_.begin(), cuts_.end());
        return true;
    }

    std::string_view text_;
    const SourceNames& names_;
    size_t pos_ = 0;
    std::string call_tag_;
    std::vector<std::pair<size_t, size_t>> cuts_;
};

bool read_file(const char* path, std::string& text) {
    FILE* f = fopen(path, "rb");
    if (f == nullptr) {
        return false;
    }
    char buffer[16384];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) {
        text.append(buffer, n);
    }
    const bool ok = ferror(f) == 0;
    fclose(f);
    return ok;
}

}  // namespace

std::string cut_unused_templates(std::string_view text, xmlDocPtr source) {
    const SourceNames names(source);
    return TemplateCutter(text, names).cut();
}

int prune_unused_templates(xmlDocPtr style, xmlDocPtr source) {
    xmlNodePtr root = style != nullptr ? xmlDocGetRootElement(style) : nullptr;
    if (!is_sheet(root) || reaches_beyond_source(root)) {
        return 0;
    }
    return prune(root, SourceNames(source));
}

xmlDocPtr read_style_sheet_for(const char* path, int options, xmlDocPtr source) {
    std::string text;
    if (!read_file(path, text) || text.size() > static_cast<size_t>(INT_MAX)) {
        return nullptr;
    }
    auto parse = [&](const std::string& t) {
        return xmlReadMemory(t.data(), static_cast<int>(t.size()), path, nullptr, options);
    };
    const SourceNames names(source);
    const std::string cut = TemplateCutter(text, names).cut();
    xmlDocPtr doc = parse(cut.empty() ? text : cut);
    xmlNodePtr root = doc != nullptr ? xmlDocGetRootElement(doc) : nullptr;
    if (!is_sheet(root)) {
        return doc;
    }
    if (reaches_beyond_source(root)) {
        // What is left can reach nodes beyond the source, which a template cut out might
        // match: the sheet is read whole.
        if (!cut.empty()) {
            xmlFreeDoc(doc);
            doc = parse(text);
        }
        return doc;
    }
    prune(root, names);
    return doc;
}

}  // namespace WYN
