// Owning holders for the libxml2 and libxslt objects of a request: each frees its object with
// the library's own release function when it goes out of scope.
#pragma once

#include <libxml/tree.h>
#include <libxml/xpath.h>
#include <libxslt/transform.h>
#include <libxslt/xsltInternals.h>

#include <memory>

namespace WYN {

struct XmlDocFree {
    void operator()(xmlDocPtr doc) const { xmlFreeDoc(doc); }
};
struct XPathContextFree {
    void operator()(xmlXPathContextPtr ctx) const { xmlXPathFreeContext(ctx); }
};
struct XPathObjectFree {
    void operator()(xmlXPathObjectPtr obj) const { xmlXPathFreeObject(obj); }
};
struct XsltStylesheetFree {
    void operator()(xsltStylesheetPtr style) const { xsltFreeStylesheet(style); }
};
struct XsltContextFree {
    void operator()(xsltTransformContextPtr ctx) const { xsltFreeTransformContext(ctx); }
};
struct XmlCharFree {
    void operator()(xmlChar* text) const { xmlFree(text); }
};

using XmlDocHolder = std::unique_ptr<xmlDoc, XmlDocFree>;
using XPathContextHolder = std::unique_ptr<xmlXPathContext, XPathContextFree>;
using XPathObjectHolder = std::unique_ptr<xmlXPathObject, XPathObjectFree>;
using XsltStylesheetHolder = std::unique_ptr<xsltStylesheet, XsltStylesheetFree>;
using XsltContextHolder = std::unique_ptr<xsltTransformContext, XsltContextFree>;
using XmlCharHolder = std::unique_ptr<xmlChar, XmlCharFree>;

}  // namespace WYN
