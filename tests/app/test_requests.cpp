// The requests one window makes of another through the navigation: each
// reaches the window the application names, with its values and result; the
// program's application answers every request its windows make; a request
// nobody answers ends the program with its name instead of doing nothing.
#include "app/app_quorin.h"
#include "model/navigation.h"
#include "tests/support/harness.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace {

TEST(Requests, ReachTheirAnswerWithTheirValuesAndResult) {
    Navigation nav;
    std::vector<int> phases;
    nav.Answer<request::SetupPhase>([&](const request::SetupPhase& r) { phases.push_back(r.phase); });
    nav.Answer<request::TasksTitle>([](const request::TasksTitle&) { return std::string("Quorin Pellora"); });
    nav.Ask(request::SetupPhase{0});
    nav.Ask(request::SetupPhase{3});
    EXPECT_EQ(phases, (std::vector<int>{0, 3}));
    EXPECT_EQ(nav.Ask(request::TasksTitle{}), "Quorin Pellora");
    EXPECT_TRUE(nav.Answers<request::SetupPhase>());
    EXPECT_FALSE(nav.Answers<request::Rescan>());
}

TEST(RequestsDeathTest, OneNobodyAnswersEndsTheProgramWithItsName) {
    EXPECT_DEATH(
        {
            Navigation nav;
            nav.Ask(request::Rescan{});
        },
        "no window answers the request Rescan");
    EXPECT_DEATH(
        {
            Navigation nav;
            nav.Answer<request::Rescan>([](const request::Rescan&) {});
            nav.Ask(request::EditTask{});
        },
        "no window answers the request EditTask");
}

class ProgramRequests : public rbtest::AppTest {};

TEST_F(ProgramRequests, TheApplicationAnswersEveryRequestOfItsWindows) {
    const auto app = std::make_unique<App_QUORIN>();
    std::vector<std::string> unanswered;
    std::apply(
        [&](auto... r) {
            ((app->navigation().Answers<decltype(r)>() ? void() : unanswered.push_back(decltype(r)::kName)), ...);
        },
        request::All{});
    EXPECT_TRUE(unanswered.empty()) << unanswered.front();
}

}  // namespace
