/*
 * Runs one agent turn: a detached thread asks the model for a reply, stores it in the shared chat,
 * runs the tool calls it contains and asks again with their results. The turn ends at a reply
 * without tool calls, a cancel, a second failure of the same request, or a limit on steps or added
 * text. Before each request the size of the conversation is estimated, and when it is too large
 * the older messages are replaced by a summary. Slow work is done on copies taken under the chat
 * lock. Events report progress to the starter, and Done is sent after the turn's own state is
 * destroyed.
 */
#include "agent/turn.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "agent/channel.hpp"
#include "agent/llm.hpp"
#include "agent/tools/defs.hpp"
#include "agent/tools/dispatch.hpp"
#include "core/utf8.hpp"

namespace plenk::agent {

namespace {

using nlohmann::json;
using session::Msg;

constexpr std::chrono::milliseconds kRetryDelay{1200};
// A conversation with fewer messages than this is sent whole, however large it is.
constexpr std::size_t kMinMessagesToTrim = 6;
constexpr std::uint32_t kSummaryMaxTokens = 1200;
// This limit and the two below count characters, not bytes, because first() does the cutting.
constexpr std::size_t kArgsEcho = 300;
constexpr std::size_t kSummaryArgs = 200;
constexpr std::size_t kSummaryResult = 600;
constexpr std::size_t kMaxSelected = 20;

constexpr std::string_view kTruncated = "\n… (truncated — narrow the request)";
constexpr std::string_view kCancelledCall = "Cancelled by the user.";

#include "agent/prompts.inc"

std::string first(std::string_view text, std::size_t count) { return std::string(utf8::first_chars(text, count)); }

// A missing flag means the turn can't be cancelled. Relaxed order is enough, as no other data is
// handed over through the flag.
bool cancelled(const CancelFlag& flag) { return flag && flag->load(std::memory_order_relaxed); }

// Everything one turn works with.
struct Turn {
  session::SharedSession chat;
  AgentContext context;
  std::string message;
  EventSender events;
  CancelFlag cancel;
  // Rises once per stored reply, so a failed attempt is not counted. start_turn reads it after
  // run() ends, also when run() threw.
  std::uint32_t steps = 0;
  // Bytes of text the turn added to the conversation: every later model call sends them again.
  std::size_t kept_bytes = 0;

  // The result of send is ignored, so a failed delivery does not by itself end the turn.
  void emit(AgentEvent event) const { (void)events.send(std::move(event)); }
  void run();

 private:
  void summarise(const std::vector<Msg>& copy);
  void run_call(tools::ToolCtx& tools, const llm::ToolCall& call);
  // Holds the chat lock for as long as f runs and returns its result by value, so the caller keeps
  // a copy once the lock is gone. f must not call with_chat again, since that would lock the same
  // mutex twice.
  template <class F>
  auto with_chat(F&& f) {
    std::lock_guard lock(chat->mutex);
    return std::forward<F>(f)(chat->chat);
  }
};

void Turn::run() {
  // Opened before the user's message is stored: a drawing that fails to open ends the turn with
  // the conversation unchanged.
  auto opened = Drawing::open(context.pdf_path);
  if (!opened) {
    emit(ev::Error{"could not open the drawing: " + opened.error().message()});
    return;
  }
  const ProviderConfig& provider = context.provider;
  const std::uint32_t pages = static_cast<std::uint32_t>(std::max(opened->page_count(), 0));
  // The viewer line and the prompt need the drawing, so both are built before it is moved into the
  // tool context below.
  const std::string line =
      viewer_line(context.document, *opened, context.page, context.viewer_region, context.selected_ids);
  std::string file_name = utf8::encode(utf8::decode(std::filesystem::path(context.pdf_path).filename().string()));
  const std::string prompt = system_prompt(file_name, pages, provider.vision);

  tools::ToolCtx tools(context.document, std::move(*opened), provider.model, provider);
  tools.events = events;
  tools.page = context.page;
  tools.cancel = cancel;
  // The takeoff's hidden layers stay hidden from the agent too; a failure only shows them.
  (void)tools.sync_layers(std::nullopt);

  // Stored once per turn, so the model keeps seeing the view as it was when the turn began.
  with_chat([&](session::ChatSession& c) { c.messages.push_back(session::msg::User{message, line}); });
  const json tool_defs = tool_list();
  const TrimLimits limits = trim_limits(provider.context_tokens);

  for (;;) {
    if (cancelled(cancel)) return;
    // Reset for each step, so every model call of the turn has its own single retry.
    bool retried = false;
    std::expected<llm::Completion, std::string> reply;
    for (;;) {
      // The size counts the server's own figure for the last prompt, at most twice the estimate.
      json messages;
      std::optional<std::vector<Msg>> to_trim;
      with_chat([&](session::ChatSession& c) {
        messages = c.api_messages(prompt, provider.model, provider.vision);
        const std::uint64_t estimate = session::estimate_tokens(messages);
        // With an estimate of 10,000, a server figure of 50,000 counts as 20,000 and one of 8,000
        // leaves the 10,000 in place.
        const std::uint64_t size = std::max(estimate, std::min(2 * estimate, c.prompt_tokens));
        // The messages are copied under the lock so that summarise() can work on them during its
        // own model request without holding it.
        if (size > limits.threshold && c.messages.size() >= kMinMessagesToTrim) to_trim = c.messages;
      });
      if (to_trim) {
        summarise(*to_trim);
        to_trim.reset();
        // The list built above still contains the messages that summarise() has just removed, so
        // it is built again.
        messages = with_chat(
            [&](session::ChatSession& c) { return c.api_messages(prompt, provider.model, provider.vision); });
      }
      reply = llm::stream(provider, messages, tool_defs, cancel, events, context.limits);
      if (reply) break;
      // A cancel is recognised by exactly this error text and ends the turn without an error
      // event.
      if (reply.error() == "cancelled") return;
      if (retried) {
        emit(ev::Error{reply.error()});
        return;
      }
      // One retry after a short pause; a cancel during the pause ends the turn at once.
      const auto until = std::chrono::steady_clock::now() + kRetryDelay;
      // Sleeping in short naps lets a cancel take effect after about 20 ms instead of the full
      // delay.
      while (std::chrono::steady_clock::now() < until && !cancelled(cancel)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (cancelled(cancel)) return;
      retried = true;
    }

    llm::Completion& done = *reply;
    kept_bytes += done.text.size() + done.reasoning.size();
    for (const llm::ToolCall& call : done.tool_calls) {
      kept_bytes += call.id.size() + call.name.size() + call.arguments.size();
    }
    emit(ev::Usage{done.prompt_tokens, done.completion_tokens});
    with_chat([&](session::ChatSession& c) {
      // Each prompt sends the conversation again, so the prompt figure keeps the largest value,
      // while completion tokens are new each time and add up.
      c.prompt_tokens = std::max(c.prompt_tokens, done.prompt_tokens);
      c.completion_tokens += done.completion_tokens;
      // The reply is copied, not moved, because its tool calls are still needed below. It is
      // stored before they run, so that each result follows the message that asked for it.
      c.messages.push_back(session::msg::Assistant{done.text, done.reasoning, done.tool_calls});
    });
    ++steps;
    if (done.tool_calls.empty()) return;
    // Calls run one after another in the order given. After a cancel the loop still goes on, and
    // run_call() then only stores a short answer for each remaining call.
    for (const llm::ToolCall& call : done.tool_calls) run_call(tools, call);
    // Both limits are tested after the tool calls have run, so the stored conversation never stops
    // at a call without its answer.
    if (steps >= kStepLimit) {
      emit(ev::Error{std::string(kStepLimitNotice)});
      return;
    }
    // A server that keeps answering with more than any model writes would make every request larger
    // than the last; the turn stops once it has added more than the limit.
    if (kept_bytes > context.limits.turn) {
      emit(ev::Error{fmt::format(
          "Stopped: the model's replies and the tool results of this turn passed {}. Say \"continue\" to carry on.",
          llm::size_text(context.limits.turn))});
      return;
    }
  }
}

void Turn::run_call(tools::ToolCtx& tools, const llm::ToolCall& call) {
  if (cancelled(cancel)) {
    with_chat([&](session::ChatSession& c) {
      // Chat-completion servers expect a result for every tool call in the history, so a cancelled
      // call gets one too. No step events are sent for it.
      c.messages.push_back(session::msg::Tool{call.id, call.name, std::string(kCancelledCall), {}, {}, nullptr, false});
    });
    return;
  }
  std::string mended;
  json args = json::parse(utf8::json_readable(call.arguments, mended), nullptr, false);
  // Unreadable arguments are wrapped in an object, so that the start event can still show what the
  // model sent.
  if (args.is_discarded()) args = json{{"_raw", call.arguments}};
  emit(ev::ToolStart{call.id, call.name, args});

  std::string text;
  std::vector<tools::ViewImage> images;
  bool ok = false;
  if (args.is_object() && args.contains("_raw")) {
    // The model gets its own text back, cut to 300 characters, so it can correct the call. No tool
    // runs in this case.
    text = "Your arguments for " + call.name + " were not valid JSON: " + first(call.arguments, kArgsEcho);
  } else if (tools.begin_call(); auto out = tools::call(tools, call.name, std::move(args))) {
    text = std::move(out->text);
    images = std::move(out->images);
    ok = true;
  } else {
    text = "Error: " + out.error();
  }
  // What following another program's change of the PDF's pages did to the views.
  for (const std::string& note : tools.take_notes()) text += "\n" + note;
  text = clip_tool_text(std::move(text));
  // A takeoff its owner can't save is told with every answer (after the cut, so that it is never cut off).
  if (auto unsaved = tools.unsaved_note()) text += "\n" + *unsaved;

  std::optional<StepThumb> small;
  std::vector<session::ToolImage> kept;
  std::vector<std::string> captions;
  for (tools::ViewImage& image : images) {
    // Tries the images in turn until one gives a thumbnail. This has to happen before the image
    // bytes are moved out below.
    if (!small) small = thumb(image.png);
    captions.push_back(image.caption);
    kept.push_back({image.caption, std::make_shared<const std::vector<std::uint8_t>>(std::move(image.png))});
  }

  // The summary is made from the final text, before that text is moved into the chat message.
  ev::ToolDone finished{call.id, call.name, channel::summary_of(text), ok, std::nullopt};
  session::Png thumb_png;
  if (small) {
    finished.thumb = std::move(small->rgba);
    thumb_png = std::make_shared<const std::vector<std::uint8_t>>(std::move(small->png));
  }
  emit(std::move(finished));
  // Counts the text after clipping, as this is the size that later requests carry.
  kept_bytes += text.size();
  with_chat([&](session::ChatSession& c) {
    c.messages.push_back(session::msg::Tool{call.id, call.name, std::move(text), std::move(kept), std::move(captions),
                                            std::move(thumb_png), ok});
  });
}

// Replaces the oldest messages with a summary written by the model. The request is made on the
// copy with no lock held, and the chat is changed only in the last step. Without a usable cut
// nothing changes.
void Turn::summarise(const std::vector<Msg>& copy) {
  const auto cut = summary_cut(copy, trim_limits(context.provider.context_tokens).keep);
  if (!cut) return;
  auto earlier = with_chat([](session::ChatSession& c) { return c.summary; });
  // The previous summary goes into the text as well, because the new one takes its place and its
  // content would otherwise be lost.
  const std::string transcript = summary_transcript(earlier, std::span(copy).first(*cut));
  const json request = json::array({json{{"role", "system"}, {"content", kSummaryPrompt}},
                                    json{{"role", "user"}, {"content", transcript}}});
  auto answer = llm::complete_with(context.provider, request, kSummaryMaxTokens, true);
  std::string summary;
  // A failed or blank answer does not stop the trimming: a fixed note takes the summary's place
  // and the messages are dropped all the same.
  if (answer && !utf8::trim_spaces(answer->text).empty()) {
    summary = std::move(answer->text);
  } else {
    summary = fmt::format("(Earlier turns were dropped to fit the model's context. {} messages removed.)", *cut);
  }
  with_chat([&](session::ChatSession& c) {
    // The chat may have been replaced by a shorter one while the model was writing, for example by
    // AiPanel::new_conversation, so the count is limited to what is there.
    const std::size_t drop = std::min(*cut, c.messages.size());
    c.messages.erase(c.messages.begin(), c.messages.begin() + static_cast<std::ptrdiff_t>(drop));
    c.summary = std::move(summary);
    // The old figure belongs to the longer prompt and would push the size up again at the next
    // check.
    c.prompt_tokens = 0;
    emit(ev::Text{""});
  });
}

}  // namespace

// A window of 100,000 tokens starts summarising above about 70,000 and keeps about 35,000. The
// floor applies to the threshold only: a window given as 0 yields 2867 and a keep of 0, and
// summary_cut() then falls back to the newest user message.
TrimLimits trim_limits(std::uint32_t context_tokens) {
  return {static_cast<std::uint64_t>(0.7 * std::max<double>(context_tokens, 4096)),
          static_cast<std::uint64_t>(0.35 * context_tokens)};
}

// Walks from the newest message back, adding up costs, and remembers the oldest user message that
// still fits. With keep 1000 and costs of 300 (user), 500, 200 (user) and 400, the sums are 400,
// 600 and 1100, so the cut is index 2. Cutting only at user messages keeps tool results together
// with their calls.
std::optional<std::size_t> summary_cut(const std::vector<Msg>& messages, std::uint64_t keep) {
  std::uint64_t sum = 0;
  std::optional<std::size_t> cut;
  for (std::size_t i = messages.size(); i-- > 0;) {
    const Msg& m = messages[i];
    std::uint64_t cost = 0;
    if (const auto* u = std::get_if<session::msg::User>(&m)) {
      // Four bytes are taken as one token, plus four tokens for each message: 400 bytes cost 104.
      cost = (u->text.size() + (u->context ? u->context->size() : 0)) / 4 + 4;
    } else if (const auto* a = std::get_if<session::msg::Assistant>(&m)) {
      std::size_t bytes = a->text.size();
      for (const auto& call : a->tool_calls) bytes += call.name.size() + call.arguments.size();
      cost = bytes / 4 + 4;
    } else {
      const auto& t = std::get<session::msg::Tool>(m);
      // Each image counts as a flat 1600 tokens, whatever its size in bytes.
      cost = 1600 * t.images.size() + t.text.size() / 4 + 4;
    }
    sum += cost;
    if (sum > keep) break;
    if (std::holds_alternative<session::msg::User>(m)) cut = i;
  }
  // Reached when the newest user message and what follows it already exceed the budget. That
  // stretch is then kept whole, so the running turn is not cut apart.
  if (!cut) {
    for (std::size_t i = messages.size(); i-- > 0;) {
      if (std::holds_alternative<session::msg::User>(messages[i])) {
        cut = i;
        break;
      }
    }
  }
  // A cut at 0 would remove nothing, so it counts as nothing to summarise.
  if (!cut || *cut == 0) return std::nullopt;
  return cut;
}

std::string summary_transcript(const std::optional<std::string>& earlier, std::span<const Msg> messages) {
  std::string out;
  if (earlier) out += "Earlier summary:\n" + *earlier + "\n\n";
  for (const Msg& m : messages) {
    if (const auto* u = std::get_if<session::msg::User>(&m)) {
      out += "ESTIMATOR: " + u->text + "\n";
    } else if (const auto* a = std::get_if<session::msg::Assistant>(&m)) {
      // A reply that only calls tools has blank text and gets no line of its own, just its calls.
      if (!utf8::trim_spaces(a->text).empty()) out += "CADDOW: " + a->text + "\n";
      for (const auto& call : a->tool_calls) {
        // Arguments are cut to 200 characters and results to 600, which keeps bulky tool traffic
        // from crowding out the conversation, whose text goes in whole.
        out += "  call " + call.name + "(" + first(call.arguments, kSummaryArgs) + ")\n";
      }
    } else {
      const auto& t = std::get<session::msg::Tool>(m);
      out += "  " + t.name + " → " + first(t.text, kSummaryResult) + "\n";
    }
  }
  return out;
}

std::string viewer_line(const SharedDoc& doc, const Drawing& drawing, std::uint32_t page,
                        const std::optional<ViewRegion>& region, const std::vector<std::string>& selected) {
  std::string out = fmt::format("[Viewer: page {} of {}", page, drawing.page_count());
  // The label is shown only when it says more than the number: page 3 labelled "A-101" gets
  // "(A-101)", while the label "3" adds nothing.
  if (auto label = drawing.page_label(page); label && *label && **label != std::to_string(page)) {
    out += " (" + **label + ")";
  }
  // Width and height are fractions of the page: 0.9 by 0.9 covers 0.81 and is reported, 0.98 by
  // 0.98 covers 0.96 and counts as the whole page.
  if (region && region->w * region->h < 0.95) {
    out += fmt::format(" · zoomed to x={:.2f} y={:.2f} w={:.2f} h={:.2f}", region->x, region->y, region->w, region->h);
  }
  if (!selected.empty()) {
    out += " · selected: ";
    for (std::size_t i = 0; i < selected.size() && i < kMaxSelected; ++i) {
      if (i > 0) out += ", ";
      out += selected[i];
    }
  }
  bool scaled = false;
  {
    // Only the yes or no leaves this block; the scale pointer is not used after the lock is
    // released.
    auto guard = doc->lock();
    scaled = guard->data.scale_for(page) != nullptr;
  }
  out += scaled ? " · page is scaled" : " · page has no scale";
  out += "]";
  return out;
}

std::string clip_tool_text(std::string text) {
  // The length in bytes of the first 16,000 characters, so the cut never falls inside a character.
  // The note is added on top of that length.
  const std::size_t keep = utf8::first_chars(text, kToolTextCap).size();
  if (keep == text.size()) return text;
  text.resize(keep);
  text += kTruncated;
  return text;
}

std::string system_prompt(std::string_view file_name, std::uint32_t pages, bool vision) {
  const std::pair<std::string_view, std::string> fills[] = {
      {"[FILE]", std::string(file_name)},
      {"[N]", std::to_string(pages)},
      {"[S]", pages == 1 ? "" : "s"},
      {"[SIGHT]", std::string(vision ? kSightVision : kSightBlind)},
  };
  std::string out;
  out.reserve(kSystemPrompt.size() + file_name.size() + kSightVision.size());
  std::string_view rest = kSystemPrompt;
  // Fills the placeholders in a single pass. Inserted values are not scanned again, so a file
  // named "plan [N].pdf" keeps its brackets.
  while (!rest.empty()) {
    std::size_t at = rest.find('[');
    if (at == std::string_view::npos) break;
    out += rest.substr(0, at);
    rest.remove_prefix(at);
    bool filled = false;
    for (const auto& [key, value] : fills) {
      if (rest.starts_with(key)) {
        out += value;
        rest.remove_prefix(key.size());
        filled = true;
        break;
      }
    }
    // A bracket that opens no known placeholder is ordinary text. Stepping over it also makes sure
    // that the loop moves forward.
    if (!filled) {
      out += '[';
      rest.remove_prefix(1);
    }
  }
  out += rest;
  return out;
}

json tool_list() {
  json out = json::array();
  for (tools::ToolDef& def : tools::defs::definitions()) {
    out.push_back(json{{"type", "function"},
                       {"function", json{{"name", std::move(def.name)},
                                         {"description", std::move(def.description)},
                                         {"parameters", std::move(def.parameters)}}}});
  }
  return out;
}

TurnHandle start_turn(session::SharedSession chat, AgentContext context, std::string message) {
  auto [tx, rx] = make_channel<AgentEvent>();
  // Made before the Turn, which takes the handle's cancel flag, so that a cancel through the
  // handle reaches the thread.
  TurnHandle handle{std::move(rx)};
  auto turn = std::make_unique<Turn>(Turn{std::move(chat), std::move(context), std::move(message), std::move(tx),
                                          handle.cancel_flag, 0});
  try {
    // The thread owns the Turn and is detached, so it doesn't depend on how long the caller keeps
    // the handle.
    std::thread([turn = std::move(turn)]() mutable {
      channel::name_this_thread("plenk-agent");
      try {
        turn->run();
      } catch (const std::exception& e) {
        // An exception leaving the thread function would end the whole program, so it is turned
        // into an error event, and Done still follows.
        std::fprintf(stderr, "plenk-agent: %s\n", e.what());
        turn->emit(ev::Error{std::string("internal error: ") + e.what()});
      }
      // The tools' sender went with the turn body; Done is the last event.
      const std::uint32_t steps = turn->steps;
      EventSender events = std::move(turn->events);
      turn.reset();
      (void)events.send(ev::Done{steps});
    }).detach();
  } catch (const std::system_error&) {
    std::fputs("spawn agent thread\n", stderr);
    std::abort();
  }
  return handle;
}

}  // namespace plenk::agent
