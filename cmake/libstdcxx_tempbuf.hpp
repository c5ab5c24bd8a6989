// Included first in every file clang compiles (see CMakeLists.txt). libstdc++ 12 marks
// std::get_temporary_buffer deprecated and then calls it in its own std::stable_sort; g++
// keeps that quiet, clang warns in every file that sorts stably (the headers of GCC 13 silence
// it themselves). This reads the one header that holds the call with the warning off.
#pragma once
#ifdef __clang__
#include <version>
#if defined(_GLIBCXX_RELEASE) && _GLIBCXX_RELEASE < 13
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
#include <bits/stl_tempbuf.h>
#pragma clang diagnostic pop
#endif
#endif
