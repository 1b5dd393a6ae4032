#include "standin_host.hpp"

namespace nearby::cbstandin {
namespace {

thread_local const Host* currentHost = nullptr;

}  // namespace

HostScope::HostScope(Host host) : host_(std::move(host)), outer_(currentHost) { currentHost = &host_; }
HostScope::~HostScope() { currentHost = outer_; }
const Host* HostScope::current() { return currentHost; }

}  // namespace nearby::cbstandin
