#pragma once
// Reads the contract's tests share: what an element says, found the way a
// person would find it (by role and name), each read tolerant of what a
// backend lacks (an absent read is an empty answer, never a crash).

#include <optional>
#include <string>
#include <vector>

#include "seam_contract.h"

namespace tessel::contract {

// The attribute's value; nullopt when the read fails.
std::optional<platform::AxValue> attribute(platform::Accessibility& ax, const platform::AxElement& e,
                                           platform::AxAttribute name);
// The attribute as text; "" when it is none.
std::string textOf(platform::Accessibility& ax, const platform::AxElement& e, platform::AxAttribute name);
// The element's role; nullopt when it says none or the read fails.
std::optional<platform::AxRole> roleOf(platform::Accessibility& ax, const platform::AxElement& e);
// The attribute as a list of elements; empty when it is none.
std::vector<platform::AxElement> elements(platform::Accessibility& ax, const platform::AxElement& e,
                                          platform::AxAttribute name);
// The name a person would call the element by: its title, else its
// description, else (static text) its value.
std::string nameOf(platform::Accessibility& ax, const platform::AxElement& e);
// Its position and size as a rectangle.
std::optional<platform::PointRect> frameOf(platform::Accessibility& ax, const platform::AxElement& e);
// The application's window with that title; null when none.
platform::AxElement window(platform::Accessibility& ax, Pid pid, const std::string& title);
// Depth-first from root, the first element with the role and name.
platform::AxElement find(platform::Accessibility& ax, const platform::AxElement& root, const platform::AxRole& role,
                         const std::string& name);
// The fixture application's window "Fixture App", once it is there.
platform::AxElement mainWindowOf(SeamWorld& w);
// A control of that window by role and name.
platform::AxElement control(SeamWorld& w, const platform::AxRole& role, const std::string& name);
// The centre of the rectangle, on whole points.
platform::PointF centreOf(const platform::PointRect& r);

}  // namespace tessel::contract
