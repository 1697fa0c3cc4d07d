// Following TWS's display groups on the in-memory TWS (fake_tws_connection.hpp):
// the group's stock becomes the session's symbol on the one connection,
// anything else keeps it with a notice, quick changes stream only the last,
// IB Gateway has no groups, and with lead on a typed symbol sets the group;
// then on the simulator (tws-sim's group-changes): each change followed on
// its one connection, never two depth subscriptions open.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "integration/fake_tws_connection.hpp"
#include "integration/session_fixture.hpp"
#include "live/commands.hpp"

using namespace tapewell;
using namespace std::chrono_literals;
using test_support::FakeTwsConnection;
using test_support::FakeTwsConnector;
using test_support::RecordedEvent;

namespace {

constexpr int kGroup = 3;
const std::string kNotAStock = "TWS group 3: not a stock";

// Links the fixture's session to `group`, with lead on when asked.
void link_to(test_support::SessionFixture& f, int group, bool lead) {
    test_support::run(f.runtime, gui::set_link_group(f.app, f.state, group));
    if (lead) {
        test_support::run(f.runtime, [](std::shared_ptr<gui::AppState> s) -> asio::awaitable<void> {
            auto link = co_await s->link.lock();
            link->lead = true;
        }(f.state));
    }
}

struct Linked : test_support::SessionFixture {
    explicit Linked(int group = kGroup, bool lead = false) {
        session_options.tws = tws;
        link_to(*this, group, lead);
    }
    std::shared_ptr<FakeTwsConnector> tws = std::make_shared<FakeTwsConnector>();

    std::shared_ptr<FakeTwsConnection> live(const std::string& symbol) {
        EXPECT_TRUE(connect(symbol).ok());
        return tws->latest();
    }
    bool until(const std::function<bool()>& pred) {
        return tws->wait_until([&](const FakeTwsConnector&) { return pred(); });
    }
    // The link-group events' notices so far.
    std::vector<std::optional<std::string>> notices() const {
        std::vector<std::optional<std::string>> out;
        for (const auto& e : app->events_named("link-group")) {
            const auto& n = e.payload["notice"];
            out.push_back(n.is_null() ? std::nullopt : std::optional(n.get<std::string>()));
        }
        return out;
    }
    std::vector<std::string> depth_symbols(const FakeTwsConnection& c) const {
        std::vector<std::string> out;
        for (const auto& d : c.depth_requests()) out.push_back(d.symbol);
        return out;
    }
};

bool never_two_open(const FakeTwsConnection& c) {
    const auto depth = c.depth_requests();
    return std::all_of(depth.begin(), depth.end(),
                       [](const auto& d) { return d.open_before == 0; });
}

}  // namespace

TEST(LinkGroup, TheGroupsStockBecomesTheSymbolAndAnythingElseKeepsIt) {
    Linked f;
    auto c = f.live("AAPL");
    ASSERT_TRUE(f.until([&] { return c->group_subscriptions().size() == 1; }));
    EXPECT_EQ(c->group_queries(), 1);
    EXPECT_EQ(c->group_subscriptions()[0], (std::pair<int, bool>{kGroup, true}));
    // The group showed nothing when subscribed: the symbol stays, and the page is told why.
    ASSERT_TRUE(f.until([&] { return f.notices().size() >= 2; }));
    EXPECT_EQ(f.notices().back(), kNotAStock);
    const auto link = f.state_now().link;
    EXPECT_EQ(link.group, kGroup);
    EXPECT_EQ(link.groups, (std::vector<int>{4, 1, 2, 5, 3, 6, 7}));

    c->add_contract(272093, "MSFT");
    c->add_contract(4815747, "NVDA");
    c->add_contract(76792991, "TSLA");
    c->add_contract(4391, "AMD");
    c->add_contract(495512563, "ES", "FUT");
    c->add_contract(12087792, "EUR", "CASH");
    struct Case {
        const char* stock_info;
        const char* stock;
        const char* other;  // what the group shows next: kept with the notice
    };
    const Case cases[] = {
        {"272093@SMART", "MSFT", "none"},
        {"4815747@SMART", "NVDA", "combo"},
        {"76792991@SMART", "TSLA", "495512563@CME"},
        {"4391@SMART", "AMD", "12087792@IDEALPRO"},
    };
    std::vector<std::string> streamed{"AAPL"};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.other);
        c->group_shows(kGroup, k.stock_info);
        streamed.push_back(k.stock);
        ASSERT_TRUE(f.until([&] { return f.depth_symbols(*c) == streamed; }));
        ASSERT_TRUE(f.until([&] { return f.notices().back() == std::nullopt; }));
        EXPECT_EQ(f.state_now().symbol, k.stock);
        const std::size_t told = f.notices().size();
        c->group_shows(kGroup, k.other);
        ASSERT_TRUE(f.until([&] { return f.notices().size() == told + 1; }));
        EXPECT_EQ(f.notices().back(), kNotAStock);
        EXPECT_EQ(f.state_now().symbol, k.stock);
    }
    EXPECT_EQ(f.depth_symbols(*c), streamed);
    EXPECT_EQ(f.tws->connects(), 1);  // every change on the one connection
    EXPECT_TRUE(never_two_open(*c));
    EXPECT_TRUE(c->told().empty());  // following never leads
    f.disconnect();
}

TEST(LinkGroup, QuickChangesStreamOnlyTheLast) {
    Linked f;
    auto c = f.live("AAPL");
    ASSERT_TRUE(f.until([&] { return c->group_subscriptions().size() == 1; }));
    c->add_contract(272093, "MSFT");
    c->add_contract(4815747, "NVDA");
    c->add_contract(76792991, "TSLA");
    c->hold_lookups(true);
    c->group_shows(kGroup, "272093@SMART");
    ASSERT_TRUE(f.until([&] { return c->id_lookups().size() == 1; }));
    c->group_shows(kGroup, "4815747@SMART");
    c->group_shows(kGroup, "76792991@SMART");
    c->hold_lookups(false);
    ASSERT_TRUE(f.until([&] { return f.depth_symbols(*c).size() == 2; }));
    EXPECT_EQ(f.depth_symbols(*c), (std::vector<std::string>{"AAPL", "TSLA"}));
    EXPECT_EQ(c->id_lookups().back(), 76792991);
    EXPECT_TRUE(never_two_open(*c));
    EXPECT_EQ(f.tws->connects(), 1);
    f.disconnect();
}

TEST(LinkGroup, GatewayHasNoGroupsAndAnotherGroupIsFollowedOnTheConnection) {
    Linked f(0);
    auto c = f.live("AAPL");
    c->set_groups({});
    test_support::run(f.runtime, gui::set_link_group(f.app, f.state, kGroup));
    ASSERT_TRUE(f.until([&] { return c->group_queries() == 1; }));
    ASSERT_TRUE(f.app->wait_for([](const std::vector<RecordedEvent>& ev) {
        return std::any_of(ev.begin(), ev.end(), [](const RecordedEvent& e) {
            return e.name == "link-group" && e.payload["groups"].is_array() &&
                   e.payload["groups"].empty();
        });
    }));
    EXPECT_TRUE(c->group_subscriptions().empty());

    // TWS again (the list back), and a change of group: the old
    // subscription goes, the new one is made on the same connection.
    c->set_groups({4, 1, 2});
    test_support::run(f.runtime, gui::set_link_group(f.app, f.state, 4));
    ASSERT_TRUE(f.until([&] { return c->group_subscriptions().size() == 1; }));
    test_support::run(f.runtime, gui::set_link_group(f.app, f.state, 2));
    ASSERT_TRUE(f.until([&] {
        const auto subs = c->group_subscriptions();
        return subs.size() == 2 && !subs[0].second && subs[1] == std::pair<int, bool>{2, true};
    }));
    test_support::run(f.runtime, gui::set_link_group(f.app, f.state, 0));
    ASSERT_TRUE(f.until([&] { return !c->group_subscriptions()[1].second; }));
    EXPECT_EQ(f.tws->connects(), 1);
    EXPECT_EQ(f.state->settings->current().link.group, 0);
    f.disconnect();
}

TEST(LinkGroup, WithLeadOnATypedSymbolSetsTheGroup) {
    Linked f(kGroup, true);
    f.tws->set_company(ibkr::CompanyInfoPayload{"Apple Inc", "Technology", "Computers"});
    auto c = f.live("AAPL");
    c->add_contract(265598, "AAPL");
    c->add_contract(272093, "MSFT");
    // The session started before the contract was known here: it leads
    // from the next typed symbol on.
    ASSERT_TRUE(f.until([&] { return c->group_subscriptions().size() == 1; }));
    ASSERT_TRUE(f.connect("MSFT").ok());
    ASSERT_TRUE(f.until([&] { return c->told().size() == 1; }));
    EXPECT_EQ(c->told()[0], (std::pair<int, std::string>{kGroup, "272093@SMART"}));
    // A symbol the group asked for is not told back.
    c->group_shows(kGroup, "265598@SMART");
    ASSERT_TRUE(f.until([&] { return f.depth_symbols(*c).size() == 3; }));
    EXPECT_EQ(f.depth_symbols(*c).back(), "AAPL");
    EXPECT_EQ(c->told().size(), 1u);
    EXPECT_EQ(f.tws->connects(), 1);
    f.disconnect();
}

// The same on the simulator: its scripted group changes, one real connection.
namespace {

struct SimLinked : test_support::SessionFixture {
    explicit SimLinked(std::string_view scenarios, bool lead = false)
        : SessionFixture(test_support::quick_options(scenarios)) {
        link_to(*this, kGroup, lead);
        // The most depth subscriptions open at once, over every change of the board.
        sim.server.observe([this](const sim::SimState& s) {
            peak_depth = std::max(peak_depth.load(), s.active_depth());
        });
    }
    ~SimLinked() { sim.server.observe({}); }
    std::atomic<std::size_t> peak_depth{0};

    std::vector<std::string> depth_symbols() const {
        std::vector<std::string> out;
        for (const auto& d : sim.server.snapshot().depth) out.push_back(d.symbol);
        return out;
    }
    // The link-group events' notices, a repeated one once.
    static std::vector<std::optional<std::string>> notices(const std::vector<RecordedEvent>& ev) {
        std::vector<std::optional<std::string>> out;
        for (const auto& e : ev) {
            if (e.name != "link-group") continue;
            const auto& n = e.payload["notice"];
            std::optional<std::string> notice;
            if (!n.is_null()) notice = n.get<std::string>();
            if (out.empty() || out.back() != notice) out.push_back(notice);
        }
        return out;
    }
};

}  // namespace

TEST(LinkGroupOnTheSimulator, TheSessionFollowsEachChangeOnOneConnection) {
    // The group shows MSFT, then NVDA (once MSFT was asked for), then
    // nothing (once NVDA was).
    SimLinked f("group-changes=0:3:272093/100:3:4815747/100:3:none");
    ASSERT_TRUE(f.connect("AAPL").ok());
    ASSERT_TRUE(f.sim.server.wait_until([](const sim::SimState& s) {
        return s.depth.size() == 3 && s.depth[2].active;
    })) << testing::PrintToString(f.depth_symbols());
    ASSERT_TRUE(f.app->wait_for([&](const std::vector<RecordedEvent>& ev) {
        // The notice went with MSFT (or the group's first "none" was
        // passed over for it): the last one is the final "none"'s.
        const auto told = SimLinked::notices(ev);
        return !told.empty() && told.back() == kNotAStock;
    })) << testing::PrintToString(SimLinked::notices(f.app->events()));
    EXPECT_EQ(f.depth_symbols(), (std::vector<std::string>{"AAPL", "MSFT", "NVDA"}));
    EXPECT_EQ(f.state_now().symbol, "NVDA");  // "none" keeps the symbol
    const sim::SimState s = f.sim.server.snapshot();
    EXPECT_EQ(s.connections.size(), 1u);  // one handshake for every change
    EXPECT_EQ(s.count(sim::RequestKind::StartApi), 1u);
    EXPECT_EQ(f.peak_depth.load(), 1u);  // each cancel before the next request
    EXPECT_EQ(s.active_tick_by_tick(), 1u);
    // The last one went live on the connection.
    EXPECT_TRUE(f.app->wait_for([](const std::vector<RecordedEvent>& ev) {
        return std::any_of(ev.begin(), ev.end(), [](const RecordedEvent& e) {
            return e.name == "connection-status" && e.payload["state"] == "live" &&
                   e.payload["symbol"] == "NVDA";
        });
    }));
    f.disconnect();
}

TEST(LinkGroupOnTheSimulator, WithLeadOnATypedSymbolIsToldToTheGroup) {
    SimLinked f("", true);
    const auto told = [](const sim::SimState& s) {
        std::vector<std::string> out;
        for (const auto& r : s.requests) {
            if (r.kind == sim::RequestKind::DisplayGroup && r.msg_id == 69) out.push_back(r.symbol);
        }
        return out;
    };
    const auto told_count = [&](std::size_t n) {
        return f.sim.server.wait_until([&](const sim::SimState& s) { return told(s).size() == n; });
    };
    // A session that starts with lead on tells the group its symbol; then each typed one.
    ASSERT_TRUE(f.connect("AAPL").ok());
    ASSERT_TRUE(told_count(1)) << testing::PrintToString(told(f.sim.server.snapshot()));
    ASSERT_TRUE(f.connect("MSFT").ok());
    ASSERT_TRUE(told_count(2)) << testing::PrintToString(told(f.sim.server.snapshot()));
    EXPECT_EQ(told(f.sim.server.snapshot()),
              (std::vector<std::string>{"265598@SMART", "272093@SMART"}));
    EXPECT_EQ(f.sim.server.snapshot().connections.size(), 1u);
    f.disconnect();
}
