#include "rt/wait_any.hpp"

#include <array>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <limits>
#include <mutex>
#include <stdexcept>

#include "rt/interval.hpp"

namespace tapewell::rt {

namespace detail {
namespace {

constexpr std::size_t kNoWinner = std::numeric_limits<std::size_t>::max();

class GroupNode;

// The node a wait parks in one source's wait list. It shares its group's
// claim: when the source claims it, the whole wait is claimed.
class MemberNode final : public WaitNode {
  public:
    MemberNode(GroupNode* group, std::size_t index, CancelTarget target) noexcept;
    ~MemberNode() override;

    // The source woke this node: finish the group with this node's index.
    void complete(std::error_code ec) noexcept override;
    // Only groups are registered with a context, so this never runs.
    void abandon() noexcept override {}

    const CancelTarget& target() const noexcept { return target_; }

  private:
    GroupNode* group_;  // holds a reference
    std::size_t index_;
    CancelTarget target_;
};

// The wait itself: one handler, registered with its context, finished once by
// whichever party claims it (a source, the interval's timer, a cancellation,
// or the initiation when a source is ready at once).
class GroupNode : public WaitNode {
  public:
    // For the claimant only; consumes one reference the caller holds.
    void finish_as(std::size_t index, std::error_code ec) noexcept {
        winner_ = index;
        finish(this, ec);
    }

    // Before the group is visible to any other thread.
    void add_member(MemberNode* member) noexcept { members_[count_++] = member; }

  protected:
    // Takes every member out of the wait list it may still be parked in and
    // drops the group's reference to it. Runs once, by the claimant (or the
    // registry that abandons the group), with no primitive's lock held.
    void unpark_members() noexcept {
        for (std::size_t i = 0; i < count_; ++i) {
            MemberNode* member = std::exchange(members_[i], nullptr);
            const CancelTarget& target = member->target();
            if (auto keep = target.owner.lock()) {
                std::lock_guard lock(*target.mu);
                // The group is claimed, so this only unlinks (never returns a node).
                (void)target.list->remove_for_cancel(member, member->id());
            }
            member->release();
        }
        count_ = 0;
    }

    std::size_t winner_ = kNoWinner;

  private:
    std::array<MemberNode*, kMaxWaitSources> members_{};
    std::size_t count_ = 0;
};

MemberNode::MemberNode(GroupNode* group, std::size_t index, CancelTarget target) noexcept
    : WaitNode(group), group_(group), index_(index), target_(std::move(target)) {
    group_->add_ref();
}

MemberNode::~MemberNode() {
    group_->release();
}

void MemberNode::complete(std::error_code) noexcept {
    // Whatever ended this node's wait (a wake, or its list going away with
    // the primitive) means the source needs looking at: a wake either way.
    group_->add_ref();
    group_->finish_as(index_, {});
}

// Its handler is posted only once the initiation has finished with the
// caller's memory: a source may claim the group on another runtime thread
// while the initiation is still parking the next member or arming the
// interval, and the resumed coroutine may end and take its sources and
// interval with its frame.
template <class Handler>
class GroupOp final : public GroupNode {
  public:
    explicit GroupOp(Handler handler) : handler_(std::move(handler)) {}

    void complete(std::error_code ec) noexcept override {
        unpark_members();
        ec_ = ec;
        if ((gate_.fetch_or(kCompleted, std::memory_order_acq_rel) & kInitiating) != 0)
            return;  // end_initiation() posts it
        handler_.post(ec_, winner_);
    }

    // The initiation no longer touches the caller's sources or interval;
    // posts the handler if the group was finished meanwhile.
    void end_initiation() noexcept {
        if ((gate_.fetch_and(~kInitiating, std::memory_order_acq_rel) & kCompleted) != 0)
            handler_.post(ec_, winner_);
    }

    void abandon() noexcept override {
        unpark_members();
        handler_.reset();
    }

  private:
    static constexpr unsigned kInitiating = 1;
    static constexpr unsigned kCompleted = 2;

    PendingHandler<Handler> handler_;
    std::error_code ec_;
    std::atomic<unsigned> gate_{kInitiating};
};

// Installed in the awaiting coroutine's cancellation slot.
class GroupCancel {
  public:
    explicit GroupCancel(GroupNode* group) noexcept : group_(group) { group_->add_ref(); }
    GroupCancel(GroupCancel&& other) noexcept : group_(std::exchange(other.group_, nullptr)) {}
    GroupCancel(const GroupCancel&) = delete;
    GroupCancel& operator=(const GroupCancel&) = delete;
    ~GroupCancel() {
        if (group_ != nullptr) group_->release();
    }

    void operator()(asio::cancellation_type_t type) noexcept {
        if (type == asio::cancellation_type::none || group_ == nullptr) return;
        if (group_->claim()) {
            group_->add_ref();
            group_->finish_as(kNoWinner, asio::error::operation_aborted);
        }
    }

  private:
    GroupNode* group_;
};

// How the interval finishes a wait it was asked to wake.
void fire_when_due(WaitNode* wait, std::size_t index) noexcept {
    auto* group = static_cast<GroupNode*>(wait);
    if (group->claim())
        group->finish_as(index, {});
    else
        group->release();
}

template <class Handler>
void start_wait_any(Handler handler, std::span<const WaitSource> sources, Interval* interval) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto executor = asio::get_associated_executor(handler);
    auto& registry = asio::use_service<WaitRegistry>(
        asio::query(executor, asio::execution::context_as_t<asio::execution_context&>()));
    auto* group = new GroupOp<Handler>(std::move(handler));  // this function's reference
    // All members exist before any is parked; this function parks them from
    // its own list, since a claimant may be unparking the group's meanwhile.
    std::array<MemberNode*, kMaxWaitSources> members{};
    for (std::size_t i = 0; i < sources.size(); ++i) {
        members[i] = new MemberNode(group, i, sources[i].target());  // the group's reference
        group->add_member(members[i]);
    }
    registry.add(group);  // registered before it can be finished
    if (slot.is_connected()) slot.template emplace<GroupCancel>(group);

    std::size_t ready = kNoWinner;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        const WaitSource& source = sources[i];
        std::lock_guard lock(*source.target().mu);
        // Claimed meanwhile (an earlier source fired, or a cancellation): its
        // claimant may already have unparked and dropped this member.
        if (group->claimed()) break;
        if (source.ready()) {
            if (group->claim()) ready = i;
            break;
        }
        source.target().list->push_back(members[i]);
    }
    if (ready == kNoWinner && interval != nullptr && !group->claimed()) {
        if (interval->due()) {
            if (group->claim()) ready = sources.size();
        } else {
            interval->notify_when_due(group, sources.size(), &fire_when_due);
        }
    }
    if (ready != kNoWinner) {
        group->add_ref();  // kept for end_initiation below
        group->finish_as(ready, {});
    }
    group->end_initiation();
    group->release();
}

}  // namespace
}  // namespace detail

asio::awaitable<std::size_t> wait_any(std::span<const WaitSource> sources, Interval* interval) {
    if (sources.size() > kMaxWaitSources) throw std::invalid_argument("wait_any: too many sources");
    detail::throw_if_cancelled(co_await asio::this_coro::cancellation_state);
    auto wait =
        asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code, std::size_t)>(
            [sources, interval](auto handler) {
                detail::start_wait_any(std::move(handler), sources, interval);
            },
            asio::use_awaitable);
    const std::size_t woke = co_await std::move(wait);
    co_return woke;
}

}  // namespace tapewell::rt
