#pragma once

#include <cstddef>
#include <cstdint>

// One entry point per parser. Each takes arbitrary bytes, runs the parser and checks what
// must hold for any input; a documented error of the parser is an ordinary outcome, anything
// else (a crash, a sanitizer report, another exception, a broken invariant) is a finding.
// Shared by the libFuzzer targets and the regression test that replays saved inputs.
namespace corvane::fuzz {

void data_json(const std::uint8_t* data, std::size_t size);
void members_text(const std::uint8_t* data, std::size_t size);
void csv_rows(const std::uint8_t* data, std::size_t size);
void xlsx_rows(const std::uint8_t* data, std::size_t size);
void render(const std::uint8_t* data, std::size_t size);
void subject(const std::uint8_t* data, std::size_t size);
void imap_reply(const std::uint8_t* data, std::size_t size);

using Entry = void (*)(const std::uint8_t*, std::size_t);

// Entry by target name ("data_json", ...), nullptr when unknown.
Entry entry_named(const char* name);

}  // namespace corvane::fuzz
