#pragma once
// Asking the user before a tool call acts: which calls need a question, what
// the question shows, how one key answers it, and the session's "always".

#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "context/config.h"

namespace morvu::tool {

struct ToolCall;

// The user's answer to one question. `cancel` is Ctrl-C: this call and every
// call of the reply not yet asked are declined, and the interrupt flag is set.
enum class Answer { yes, no, always, cancel };

// The result text of a call the user did not allow.
inline constexpr std::string_view declined_text = "the user declined this call";
// What follows the call in a question, before the key is read.
inline constexpr std::string_view question_prompt = "allow? [y]es, [n]o, [a]lways for this session: ";

// Which calls wait for a yes, and what the user has allowed for the rest of
// the session. Used by the thread that asks, one call at a time.
class ApprovalPolicy {
 public:
  ApprovalPolicy() = default;
  explicit ApprovalPolicy(context::ApproveMode mode) : mode_(mode) {}

  bool needs_question(const ToolCall& call) const;
  // After "always": the call's tool for the rest of the session; for `bash`,
  // commands beginning with the same first word.
  void allow_always(const ToolCall& call);

 private:
  context::ApproveMode mode_ = context::ApproveMode::never;
  std::set<std::string> allowed_tools_;
  std::set<std::string> allowed_first_words_;
};

// The first word of a command, after leading blanks; empty when there is none.
std::string_view first_word(std::string_view command);

// Whether a command is one simple command: no second command, substitution or
// redirection after its first word, so "always" for that word can cover it.
bool is_simple_command(std::string_view command);

// The lines shown above the question: "* " and the call line (for `bash` the
// whole command), then the "-"/"+" preview for `edit_file`, or the size of
// the content for `write_file`.
std::string question_text(const ToolCall& call);

// The answer given by the bytes of one key: y or Y yes, a or A always, Ctrl-C
// cancel; anything else, Enter and keys sending several bytes included, no.
Answer answer_of_key(std::string_view key);

// The word written after the question once it is answered.
std::string_view answer_word(Answer answer);

// Shows the question for one call and returns the answer.
using Asker = std::function<Answer(const ToolCall&)>;

// The answer where no terminal can ask (a program run from a script): every
// call that would need a question is declined, unless the user allowed them
// all when starting it.
Asker answer_without_terminal(bool allow_all);

// What a batch needs to ask before it runs calls.
struct Approval {
  ApprovalPolicy& policy;
  Asker ask;
};

}  // namespace morvu::tool
