// Trimming a parsed style sheet to what one page can use, before it is compiled. A web program
// compiles basic.xslt on every request, and most of its templates are for other pages: a
// template whose every match pattern ends in an element name that the page's document does not
// hold can never fire, and a named template that nothing left calls is never run, so dropping
// both leaves the transformation's output byte for byte as it was.
#pragma once

#include <libxml/tree.h>

#include <string>
#include <string_view>

namespace WYN {

// Parses the style sheet file at path (libxml2 parse options) for transforming source, as
// prune_unused_templates leaves it. The templates that only match elements source lacks are
// cut from the text before libxml2 reads it, so their cost is neither parsing nor compiling.
// Null when the file cannot be read or is not well-formed XML.
xmlDocPtr read_style_sheet_for(const char* path, int options, xmlDocPtr source);

// Removes from the style sheet document the top-level templates that cannot take part in
// transforming source: those whose match cannot select any element of source and whose name
// (if any) no remaining template or top-level element calls. Leaves the sheet untouched when it
// could reach nodes outside source (document(), node-set() or extension elements), imports or
// includes other sheets, or is not an xsl:stylesheet or xsl:transform. Returns the number of
// templates removed.
int prune_unused_templates(xmlDocPtr style, xmlDocPtr source);

// The text of a style sheet without its top-level comments and the top-level templates that
// prune_unused_templates would remove, each replaced by the line ends it held.
// Empty when the text is not one that can be cut safely (see read_style_sheet_for).
std::string cut_unused_templates(std::string_view text, xmlDocPtr source);

}  // namespace WYN
