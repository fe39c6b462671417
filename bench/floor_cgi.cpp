// The floor of a web program's start-up: a CGI program that only loads the libraries the web
// programs use (libxslt, libxml2, OpenSSL, libstdc++), linked as shared libraries the way the
// system provides them, initialises each, and prints one header. bench/web_bench.sh sets the
// pages' cost per request beside it: a page should cost little more than this.
#include <libxml/parser.h>
#include <libxslt/xslt.h>
#include <openssl/ssl.h>

#include <iostream>

int main() {
    xmlInitParser();
    xsltInit();
    OPENSSL_init_ssl(0, nullptr);
    std::cout << "Content-Type: text/plain\n\n";
    return 0;
}
