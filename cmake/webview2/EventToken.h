// WebView2.h includes <EventToken.h>; mingw-w64 spells it in lower case.
#include <eventtoken.h>
