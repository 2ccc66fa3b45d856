// spdlog's out-of-line parts, compiled once, for the same reason as fmt's
// (fmt_compiled.cpp): the sinks the programs use and the logger itself.
#include <mutex>

#include <spdlog/common-inl.h>
#include <spdlog/details/backtracer-inl.h>
#include <spdlog/details/file_helper-inl.h>
#include <spdlog/details/log_msg-inl.h>
#include <spdlog/details/log_msg_buffer-inl.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/details/os-inl.h>
#include <spdlog/details/periodic_worker-inl.h>
#include <spdlog/details/registry-inl.h>
#include <spdlog/logger-inl.h>
#include <spdlog/pattern_formatter-inl.h>
#include <spdlog/sinks/ansicolor_sink-inl.h>
#include <spdlog/sinks/base_sink-inl.h>
#include <spdlog/sinks/rotating_file_sink-inl.h>
#include <spdlog/sinks/sink-inl.h>
#include <spdlog/sinks/stdout_color_sinks-inl.h>
#include <spdlog/spdlog-inl.h>

// A constructor template is instantiated separately for each iterator type; this one serves a
// braced list of sinks, whose iterator is a plain pointer.
template spdlog::logger::logger(std::string name, sinks_init_list::iterator begin, sinks_init_list::iterator end);
// The mutex type decides the locking: std::mutex serialises calls into one sink, while null_mutex
// below does nothing, so those sinks must stay on one thread.
template class spdlog::sinks::base_sink<std::mutex>;
template class spdlog::sinks::base_sink<spdlog::details::null_mutex>;
template class spdlog::sinks::ansicolor_sink<spdlog::details::console_mutex>;
template class spdlog::sinks::ansicolor_stdout_sink<spdlog::details::console_mutex>;
// The stderr_color_sink_mt that log.cpp creates by default is an alias of this type.
template class spdlog::sinks::ansicolor_stderr_sink<spdlog::details::console_mutex>;
// Derives from base_sink with the same mutex type, so both variants rely on the matching base_sink
// instantiations above.
template class spdlog::sinks::rotating_file_sink<std::mutex>;
template class spdlog::sinks::rotating_file_sink<spdlog::details::null_mutex>;
