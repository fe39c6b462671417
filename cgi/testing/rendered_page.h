// rendered_page (tests only): what Page::render writes for a document with the given session
// key and the English page language; a render that writes to standard error fails the test.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "cgi/page.h"
#include "cgi/testing/capture_output.h"

namespace WYN {

inline std::string rendered_page(xmlDocPtr doc, const char* key) {
    Page page;
    page.set_skey(key);
    page.params()["cur_lang"] = "'en'";
    CaptureOutput capture;
    page.render(doc);
    EXPECT_EQ(capture.err(), "");
    return capture.out();
}

}  // namespace WYN
