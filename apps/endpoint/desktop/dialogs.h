// OVERVIEW: the desktop program's message boxes and its one way of running a command with root
// rights. Boxes are zenity windows and elevation is pkexec; both are started with an argument
// vector, never through a shell, so a message or a path is always one argument whatever it holds.
// Every call blocks until the child has ended (the user answered, the elevated command
// finished): call them off the user-interface thread. Nothing here logs or shows a failure of
// its own; a child that cannot be started reads as "No" or as failure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tarnbeck::desktop {

// The programs used; tests point them at recording stand-ins.
struct DialogTools {
  std::filesystem::path zenity = "zenity";
  std::filesystem::path pkexec = "pkexec";
};

inline constexpr char kDialogTitle[] = "TarnBeck";

// The argument vectors (argv[1..]) of the three boxes.
std::vector<std::string> ask_yes_no_args(const std::string& message);
std::vector<std::string> confirm_warning_args(const std::string& message);
std::vector<std::string> show_info_args(const std::string& message);

// A question with Yes and No: true only when the user chose Yes.
bool ask_yes_no(const DialogTools& tools, const std::string& message);
// The same question, telling a box that could not be shown (no zenity) from the user's No.
enum class BoxAnswer : std::uint8_t { kYes, kNo, kNotShown };
BoxAnswer ask_question(const DialogTools& tools, const std::string& message);
// The same with the warning icon; line feeds in |message| become spaces.
bool confirm_warning(const DialogTools& tools, const std::string& message);
// A notice with an OK button; returns when it is closed. Line feeds become spaces.
void show_info(const DialogTools& tools, const std::string& message);

// Starts |program| with |args| as root through pkexec and waits for it. True only when the
// program ran and ended with exit status 0: a declined or failed authentication, a program that
// cannot start and a program that fails all give false. A program that anyone but root could
// replace (see platform/root_owned.h) is never elevated: false, nothing started. pkexec is
// given the checked canonical path, not |program|.
bool run_elevated(const DialogTools& tools, const std::filesystem::path& program,
                  const std::vector<std::string>& args);

}  // namespace tarnbeck::desktop
