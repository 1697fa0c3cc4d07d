#include "rt/wait.hpp"

namespace tapewell::rt::detail {

namespace {
// Ids tell a stale cancellation handler apart from a newer wait that happens
// to reuse the same node address.
std::atomic<std::uint64_t> next_wait_id{1};
}  // namespace

WaitNode::WaitNode() noexcept : id_(next_wait_id.fetch_add(1, std::memory_order_relaxed)) {}

WaitNode::WaitNode(WaitNode* owner) noexcept
    : claim_owner_(owner), id_(next_wait_id.fetch_add(1, std::memory_order_relaxed)) {}

void finish(WaitNode* node, std::error_code ec) noexcept {
    WaitRegistry::remove(node);
    node->complete(ec);
    node->release();
}

void WakeList::push(WaitNode* node) noexcept {
    node->next_ = nullptr;
    if (tail_ != nullptr)
        tail_->next_ = node;
    else
        head_ = node;
    tail_ = node;
}

void WakeList::run(std::error_code ec) noexcept {
    WaitNode* node = head_;
    head_ = tail_ = nullptr;
    while (node != nullptr) {
        WaitNode* next = node->next_;
        node->next_ = nullptr;
        finish(node, ec);
        node = next;
    }
}

WaitList::~WaitList() {
    WakeList aborted;
    while (WaitNode* node = pop_claimed()) aborted.push(node);
    aborted.run(asio::error::operation_aborted);
}

void WaitList::push_back(WaitNode* node) noexcept {
    node->add_ref();
    node->prev_ = tail_;
    node->next_ = nullptr;
    if (tail_ != nullptr)
        tail_->next_ = node;
    else
        head_ = node;
    tail_ = node;
}

void WaitList::unlink(WaitNode* node) noexcept {
    if (node->prev_ != nullptr)
        node->prev_->next_ = node->next_;
    else
        head_ = node->next_;
    if (node->next_ != nullptr)
        node->next_->prev_ = node->prev_;
    else
        tail_ = node->prev_;
    node->prev_ = node->next_ = nullptr;
}

WaitNode* WaitList::pop_claimed() noexcept {
    while (WaitNode* node = head_) {
        unlink(node);
        if (node->claim()) return node;
        node->release();  // abandoned by a registry that shut down
    }
    return nullptr;
}

void WaitList::take(WakeList& out, std::size_t max) noexcept {
    for (std::size_t n = 0; n < max; ++n) {
        WaitNode* node = pop_claimed();
        if (node == nullptr) return;
        out.push(node);
    }
}

WaitNode* WaitList::remove_for_cancel(const WaitNode* node, std::uint64_t id) noexcept {
    for (WaitNode* it = head_; it != nullptr; it = it->next_) {
        if (it != node) continue;
        if (it->id() != id) return nullptr;
        unlink(it);
        if (it->claim()) return it;
        it->release();
        return nullptr;
    }
    return nullptr;
}

WaitRegistry::WaitRegistry(asio::execution_context& owner)
    : asio::execution_context::service(owner) {}

WaitRegistry::~WaitRegistry() {
    // shutdown() always runs first; anything registered after it was refused.
}

void WaitRegistry::add(WaitNode* node) {
    std::lock_guard lock(mu_);
    if (shut_down_) return;  // never finishes, never needs abandoning here
    node->add_ref();
    node->registry_ = this;
    node->registered_ = true;
    node->reg_prev_ = nullptr;
    node->reg_next_ = head_;
    if (head_ != nullptr) head_->reg_prev_ = node;
    head_ = node;
}

void WaitRegistry::remove(WaitNode* node) noexcept {
    WaitRegistry* registry = node->registry_;
    if (registry == nullptr) return;
    {
        std::lock_guard lock(registry->mu_);
        if (!node->registered_) return;
        node->registered_ = false;
        if (node->reg_prev_ != nullptr)
            node->reg_prev_->reg_next_ = node->reg_next_;
        else
            registry->head_ = node->reg_next_;
        if (node->reg_next_ != nullptr) node->reg_next_->reg_prev_ = node->reg_prev_;
        node->reg_prev_ = node->reg_next_ = nullptr;
    }
    node->release();
}

void WaitRegistry::shutdown() {
    WaitNode* list = nullptr;
    {
        std::lock_guard lock(mu_);
        shut_down_ = true;
        list = head_;
        head_ = nullptr;
        for (WaitNode* node = list; node != nullptr; node = node->reg_next_)
            node->registered_ = false;
    }
    // Destroying a handler may run arbitrary destructors (the suspended
    // coroutine's frame, or a post of its destruction), so no lock is held.
    while (list != nullptr) {
        WaitNode* next = list->reg_next_;
        list->reg_prev_ = list->reg_next_ = nullptr;
        if (list->claim()) list->abandon();
        list->release();
        list = next;
    }
}

}  // namespace tapewell::rt::detail
