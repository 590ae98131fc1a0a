// The Library in the real window against the fake service: the first sync
// into the mirror, a later pass over lists kept while the Library was empty,
// the Markdown copy of kept items in a folder chosen
// through the folder chooser, and a file dropped into the watched folder.
#include "e2e/page/page_harness.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace corvenly::testing {
namespace {

namespace fs = std::filesystem;

const std::string kFrame = std::string("document.querySelector('") + kFrameSelector + "')";
const std::string kLocalItemCount = R"(
  const status = await window.__CORVENLY_IPC__.invoke('desktop_get_status', {});
  return String(status.local_item_count);)";
const std::string kSettingsLink = R"(nav[data-testid="rail"] li:nth-child(2) .rail-link)";
const std::string kCard = R"([data-testid="desktop-folders-card"])";
const std::string kFooter = R"([data-testid="folders-card-footer"])";

std::string js_text(const std::string& text) { return json::dump(json::Json(text)); }

std::string element(const std::string& selector) { return "document.querySelector(" + js_text(selector) + ")"; }

// True once the banner shows exactly `message`.
std::string banner_says(const std::string& message) {
  return element(R"([data-testid="banner"] .banner-message)") + "?.textContent === " + js_text(message);
}

// Scrolls the element to the middle of the window, so a real click finds it.
std::string into_view(const std::string& selector) {
  return "const el = " + element(selector) + "; if (!el) return 'none'; el.scrollIntoView({ block: 'center' }); "
         "return 'shown';";
}

// True once the button reads `label` and can be pressed (a button at work
// is aria-disabled, so it keeps the focus).
std::string button_ready(const std::string& selector, const std::string& label) {
  return element(selector) + "?.textContent === " + js_text(label) + " && !" + element(selector) + ".disabled && " +
         element(selector) + ".getAttribute('aria-disabled') !== 'true'";
}

std::string footer_text() { return element(kFooter) + "?.textContent"; }

int count_of(const std::vector<std::string>& names, const std::string& name) {
  return static_cast<int>(std::count(names.begin(), names.end(), name));
}

std::vector<json::Json> posts(const std::vector<json::Json>& requests) {
  std::vector<json::Json> out;
  for (const auto& request : requests) {
    if (request["method"] == "POST") out.push_back(request);
  }
  return out;
}

// The first sync after sign-in: the daemon's pass reads the feed's 150
// changes, fetches them in two batches and fills the mirror, and the
// Library list shows them.
TEST_F(PageE2E, FirstSyncFillsTheMirrorAndTheLibraryList) {
  seed(150);
  run_program([&] {
    ASSERT_TRUE(wait_for(kFrame));
    ASSERT_TRUE(sign_in_stored());
    ASSERT_TRUE(wait_until([&] { return eval(kLocalItemCount) == "150"; }, 30000)) << eval(kLocalItemCount);
    ASSERT_TRUE(wait_for(element(R"([data-testid="library-page"] ul[aria-label="Saved items"])") +
                         " && document.querySelectorAll('.library-title').length === 50"))
        << eval("return document.querySelector('[data-testid=\"library-page\"]').textContent;");
    const auto list = eval_json(R"(
      const page = document.querySelector('[data-testid="library-page"]');
      return JSON.stringify({ count: page.querySelector('p.muted').textContent,
                              titles: [...page.querySelectorAll('.library-title')].map(t => t.textContent) });)");
    EXPECT_EQ(list["count"], "150 items") << list.dump();
    std::set<int> numbers;
    const std::regex sample(R"(^.+ \((\d+)\)$)");
    for (const auto& title : list["titles"]) {
      std::smatch match;
      const std::string text = title.get<std::string>();
      ASSERT_TRUE(std::regex_match(text, match, sample)) << text;
      numbers.insert(std::stoi(match[1]));
    }
    EXPECT_EQ(numbers.size(), 50u);
    EXPECT_GE(*numbers.begin(), 1);
    EXPECT_LE(*numbers.rbegin(), 150);

    // "Show more" reaches the rest, page by page, until every item is listed.
    const std::string more = R"([data-testid="library-page"] .library-more button)";
    for (const int shown : {100, 150}) {
      ASSERT_TRUE(wait_for(button_ready(more, "Show more")));
      ASSERT_EQ(eval(into_view(more)), "shown");
      ASSERT_TRUE(click(more));
      ASSERT_TRUE(wait_for("document.querySelectorAll('.library-title').length === " + std::to_string(shown)))
          << eval("return String(document.querySelectorAll('.library-title').length);");
    }
    EXPECT_TRUE(wait_for("!" + element(more)));
    const auto all = eval_json(R"(
      return JSON.stringify([...document.querySelectorAll('.library-title')].map(t => t.textContent));)");
    std::set<int> every;
    for (const auto& title : all) {
      std::smatch match;
      const std::string text = title.get<std::string>();
      ASSERT_TRUE(std::regex_match(text, match, sample)) << text;
      every.insert(std::stoi(match[1]));
    }
    EXPECT_EQ(every.size(), 150u);
    // Later passes of the daemon find nothing new.
    pause(2000);
    EXPECT_EQ(eval(kLocalItemCount), "150");
    EXPECT_EQ(count_of(commands(), "desktop_apply_changes_and_hydrate"), 1);
    EXPECT_FALSE(screenshot("library-list").empty());
  });
  const auto hydrates = posts(service().requests_to("/api/v2/changes/batch-hydrate"));
  ASSERT_EQ(hydrates.size(), 2u);
  EXPECT_EQ(hydrates[0]["json"]["item_ids"].size(), 100u);
  EXPECT_EQ(hydrates[1]["json"]["item_ids"].size(), 50u);
  std::set<std::string> hydrated;
  for (const auto& request : hydrates) {
    EXPECT_EQ(request["authorization"], "Bearer fake-e2e-token");
    for (const auto& id : request["json"]["item_ids"]) hydrated.insert(id.get<std::string>());
  }
  EXPECT_EQ(hydrated.size(), 150u);
  EXPECT_TRUE(hydrated.contains("item-00001") && hydrated.contains("item-00150"));
}

// The lists a sign-in kept while the Library was still empty: a pass that
// brings items drops them, the open list shows the items at once, and a
// reload lists them from this computer even when the service's list fails.
TEST_F(PageE2E, AfterAPassBroughtItemsTheLibraryListsThemAgainAfterAReload) {
  const std::string library_line =
      "document.querySelector('[data-testid=\"library-page\"] h1 ~ p')?.textContent";
  const std::string kept_lists = R"(
    const entries = await window.__CORVENLY_IPC__.invoke('desktop_get_all_api_cache', { limit: 2000 });
    return JSON.stringify(entries.filter(e => e.cache_key.startsWith('/api/v2/saved/items?'))
                                 .map(e => [e.cache_key, JSON.parse(e.body_json).items.length]));)";
  // The daemon's passes end with a look at the watched folder.
  const auto passes_since = [&](std::size_t from) {
    const auto& names = commands();
    return std::count(names.begin() + static_cast<std::ptrdiff_t>(std::min(from, names.size())), names.end(),
                      std::string("desktop_intake_pass"));
  };
  run_program([&] {
    ASSERT_TRUE(wait_for(kFrame));
    // Signed out, a pass ends at the feed; the signed-in page's first one
    // is the first to get to the folder.
    const std::size_t signed_in_at = commands().size();
    ASSERT_TRUE(sign_in_stored());
    ASSERT_TRUE(wait_for(library_line + " === 'Nothing in your Library yet.'"))
        << eval("return " + library_line + ";");
    // The prewarm kept the empty list, and the first pass found nothing.
    ASSERT_TRUE(wait_until([&] {
      return eval_json(kept_lists).dump().find(R"(["/api/v2/saved/items?limit=50&offset=0",0])") != std::string::npos;
    })) << eval(kept_lists);
    ASSERT_TRUE(wait_until([&] { return passes_since(signed_in_at) > 0; }));

    ASSERT_TRUE(service().control("POST", "seed", {{"count", 5}}));
    // The first pass may still be looking at the folder: asked again for
    // as long as the page says it is already syncing.
    const std::string synced = banner_says("Synced 5 Library changes. Added 0 files from your watched folder.");
    const std::string busy = banner_says("Your Library is already syncing.");
    ASSERT_TRUE(choose_tray_item("Sync now"));
    ASSERT_TRUE(wait_until([&] {
      if (eval("return String(" + busy + ");") == "true") {
        eval(element(R"([data-testid="banner"] .banner-dismiss)") + ".click(); return 'dismissed';");
        choose_tray_item("Sync now");
      }
      return eval("return String(" + synced + ");") == "true";
    }, 30000)) << eval("return document.body.textContent;");
    EXPECT_EQ(eval(kLocalItemCount), "5");
    // No change of view: the open list shows them.
    ASSERT_TRUE(wait_for("document.querySelectorAll('ul[aria-label=\"Saved items\"] .library-title').length === 5"))
        << eval("return " + library_line + ";");
    // What is kept of the lists lists them too, or is gone.
    for (const auto& kept : eval_json(kept_lists)) EXPECT_EQ(kept[1], 5) << eval(kept_lists);

    ASSERT_TRUE(service().control("POST", "mode", {{"fail", {{"/api/v2/saved/items", 503}}}}));
    ASSERT_TRUE(reload());
    ASSERT_TRUE(wait_for(kFrame));
    ASSERT_TRUE(wait_for("document.querySelectorAll('ul[aria-label=\"Saved items\"] .library-title').length === 5"))
        << eval("return " + library_line + ";");
    EXPECT_EQ(eval("return " + library_line + ";"), "5 items");
  });
}

// The Markdown folder chosen through the chooser, then the copy turned on:
// the full export writes one file per kept item and the card says so.
TEST_F(PageE2E, TheFolderCardWritesTheKeptItemsIntoTheChosenFolder) {
  seed(6);
  ASSERT_TRUE(service().control("POST", "seed", {{"count", 2}, {"kept", false}}));  // item-00007, item-00008
  TempDir markdown;
  run_program([&] {
    ASSERT_TRUE(wait_for(kFrame));
    ASSERT_TRUE(sign_in_stored());
    ASSERT_TRUE(wait_until([&] { return eval(kLocalItemCount) == "8"; }, 30000)) << eval(kLocalItemCount);
    // The daemon's pass has ended (its last step looks at the watched folder).
    ASSERT_TRUE(wait_until([&] { return count_of(commands(), "desktop_intake_pass") > 0; }));

    ASSERT_TRUE(click(kSettingsLink));
    ASSERT_TRUE(wait_for(element(kCard) + " && " + element(kFooter)));
    EXPECT_EQ(eval("return " + footer_text() + ";"), "8 items on this computer · Up to date");

    const std::string choose = R"(#vault-root ~ button)";
    ASSERT_EQ(eval(into_view(choose)), "shown");
    ASSERT_TRUE(click(choose));
    EXPECT_EQ(answer_folder_chooser(markdown.path), "Choose your Markdown folder");
    ASSERT_TRUE(wait_for(banner_says("Folders saved"))) << eval("return document.body.textContent;");
    EXPECT_EQ(eval("return " + element("#vault-root") + ".value;"), markdown.path.string());

    const std::string toggle = kCard + R"( button[role="switch"])";
    ASSERT_EQ(eval(into_view(toggle)), "shown");
    ASSERT_TRUE(click(toggle));
    ASSERT_TRUE(wait_for(banner_says("Wrote 6 files."), 30000)) << eval("return document.body.textContent;");
    EXPECT_EQ(eval("return " + element(toggle) + ".getAttribute('aria-checked');"), "true");
    EXPECT_FALSE(screenshot("settings-page").empty());
  });
  // One file per kept item, named after its title and short id; none for
  // the two items that are only saved.
  std::set<std::string> suffixes;
  int files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(markdown.path)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".md") continue;
    ++files;
    const std::string name = entry.path().filename().string();
    const auto dash = name.rfind("--");
    ASSERT_NE(dash, std::string::npos) << name;
    suffixes.insert(name.substr(dash + 2));
    // The service's Markdown of the item, under its title.
    const std::string text = read_file(entry.path());
    EXPECT_NE(text.find("# " + name.substr(0, dash) + "\n"), std::string::npos) << name << ":\n" << text;
    EXPECT_NE(text.find("of the fake service."), std::string::npos) << name << ":\n" << text;
  }
  EXPECT_EQ(files, 6);
  EXPECT_EQ(suffixes, (std::set<std::string>{"00001.md", "00002.md", "00003.md", "00004.md", "00005.md",
                                             "00006.md"}));
  const auto portable = posts(service().requests_to("/api/v2/changes/portable"));
  ASSERT_EQ(portable.size(), 1u);
  EXPECT_EQ(portable[0]["json"]["item_ids"].size(), 6u);
}

// A note dropped into the watched folder chosen on the card: the check
// uploads it once through curl and the card says so; a pass of the daemon
// and a second check find nothing new, and the note comes back into the
// mirror as an item.
TEST_F(PageE2E, AFileDroppedIntoTheWatchedFolderIsUploadedOnce) {
  seed(3);
  TempDir watched;
  TempDir elsewhere;
  const std::string note = "# Reading list\n\nThree books for the winter.\n";
  run_program([&] {
    ASSERT_TRUE(wait_for(kFrame));
    ASSERT_TRUE(sign_in_stored());
    ASSERT_TRUE(wait_until([&] { return eval(kLocalItemCount) == "3"; }, 30000)) << eval(kLocalItemCount);
    // The daemon's own pass ends with a look at the (not yet chosen) folder.
    ASSERT_TRUE(wait_until([&] { return count_of(commands(), "desktop_intake_pass") > 0; }));

    ASSERT_TRUE(click(kSettingsLink));
    ASSERT_TRUE(wait_for(element(kCard) + " && " + element(kFooter)));
    const std::string choose = R"(#vault-watched ~ button)";
    ASSERT_EQ(eval(into_view(choose)), "shown");
    ASSERT_TRUE(click(choose));
    EXPECT_EQ(answer_folder_chooser(watched.path), "Choose your watched folder");
    ASSERT_TRUE(wait_for(banner_says("Folders saved"))) << eval("return document.body.textContent;");
    EXPECT_EQ(eval("return " + element("#vault-watched") + ".value;"), watched.path.string());

    // Dropped as a finished file: moved in, written a minute ago.
    const fs::path staged = elsewhere.path / "reading-list.md";
    std::ofstream(staged) << note;
    fs::last_write_time(staged, fs::file_time_type::clock::now() - std::chrono::minutes(1));
    fs::rename(staged, watched.path / "reading-list.md");

    const int passes_before = count_of(commands(), "desktop_intake_pass");
    const std::string check = kCard + " .card-actions button:nth-child(3)";
    ASSERT_TRUE(wait_for(button_ready(check, "Check folder now")));
    ASSERT_EQ(eval(into_view(check)), "shown");
    ASSERT_TRUE(click(check));
    ASSERT_TRUE(wait_for(banner_says("Added 1 file to your Library."), 30000))
        << eval("return document.body.textContent;");
    ASSERT_TRUE(wait_for(button_ready(check, "Check folder now")));
    // The check's sync brought the new Notebook into the mirror.
    EXPECT_TRUE(wait_for(footer_text() + " === " +
                         js_text("4 items on this computer · Up to date · Last checked just now: 1 added, 0 skipped")))
        << eval("return " + footer_text() + ";");

    // A pass of the daemon, from the status-bar menu, looks at the folder
    // too. Its cursor is its own: it applies the Notebook the card's sync
    // already brought.
    ASSERT_TRUE(choose_tray_item("Sync now"));
    ASSERT_TRUE(wait_for(banner_says("Synced 1 Library changes. Added 0 files from your watched folder."), 30000))
        << eval("return document.body.textContent;");

    ASSERT_TRUE(click(check));
    ASSERT_TRUE(wait_for(banner_says("No new files in your watched folder."), 30000))
        << eval("return document.body.textContent;");
    ASSERT_TRUE(wait_for(button_ready(check, "Check folder now")));
    EXPECT_TRUE(wait_for(footer_text() + " === " +
                         js_text("4 items on this computer · Up to date · Last checked just now: 0 added, 0 skipped")))
        << eval("return " + footer_text() + ";");
    EXPECT_EQ(count_of(commands(), "desktop_intake_pass") - passes_before, 3);
    EXPECT_EQ(eval(kLocalItemCount), "4");
  });
  const auto uploads = posts(service().requests_to("/api/v2/notebooks/import"));
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_TRUE(posts(service().requests_to("/api/v2/saved/items/file")).empty());
  const auto& upload = uploads[0];
  EXPECT_EQ(upload["status"], 201);
  EXPECT_EQ(upload["authorization"], "Bearer fake-e2e-token");
  EXPECT_TRUE(upload["headers"].value("user-agent", "").starts_with("curl/")) << upload.dump();
  bool file_part = false;
  for (const auto& part : upload["parts"]) {
    if (part["name"] != "file") continue;
    file_part = true;
    EXPECT_EQ(part["filename"], "reading-list.md");
    EXPECT_EQ(part["size"], note.size());
  }
  EXPECT_TRUE(file_part) << upload.dump();
  // The file stays where the person put it.
  EXPECT_TRUE(fs::exists(watched.path / "reading-list.md"));
}

}  // namespace
}  // namespace corvenly::testing
