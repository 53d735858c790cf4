// The live view's page, script and style, built into the program from
// live_page.html, live_page.js and live_page.css beside this file.
#pragma once

namespace kt800ctl::live {

extern const char kLivePageHtml[];
extern const char kLivePageJs[];
extern const char kLivePageCss[];

}  // namespace kt800ctl::live
