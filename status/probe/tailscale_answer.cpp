// A SAX pass over the answer: a hostile `tailscale` that prints millions of
// nested brackets must not make the check build millions of values.
#include "probe/tailscale_answer.h"

#include <array>

#include <nlohmann/json.hpp>

#include "probe/network.h"

namespace velm {

namespace {

using nlohmann::json;

// What the container being read is to us.
enum class Place { top, self, addresses, ignored };

// The key whose value comes next, as far as it matters.
enum class Member { other, backendState, self, addresses, dnsName, online };

// The parts of the answer as read so far; a repeated key starts its part again.
struct Found {
    std::optional<std::string> state;
    bool self = false;
    bool addressesAllText = false;  // "TailscaleIPs" seen as an array holding strings only
    std::optional<std::string> firstIPv4;
    std::optional<std::string> dnsName;
    bool online = false;

    void startSelf(bool isObject) {
        self = isObject;
        addressesAllText = false;
        firstIPv4.reset();
        dnsName.reset();
        online = false;
    }
};

// The name as the technician types it: the final dot of a fully qualified name
// (and any other leading or trailing dot) removed.
std::string withoutOuterDots(std::string_view name) {
    const auto first = name.find_first_not_of('.');
    if (first == std::string_view::npos) return {};
    return std::string(name.substr(first, name.find_last_not_of('.') - first + 1));
}

class AnswerReader final : public nlohmann::json_sax<json> {
public:
    // The answer, once the parse has succeeded.
    std::optional<TailscaleAnswer> answer() {
        if (!found_.state) return std::nullopt;
        TailscaleAnswer answer;
        answer.backendState = std::move(*found_.state);
        if (found_.self) {
            if (found_.addressesAllText) answer.ip = std::move(found_.firstIPv4);
            if (found_.dnsName) answer.fqdn = withoutOuterDots(*found_.dnsName);
            answer.online = found_.online;
        }
        return answer;
    }

    bool null() override { return scalar(); }
    bool boolean(bool value) override {
        if (depth_ > 0 && places_[depth_ - 1] == Place::self && member_ == Member::online) {
            member_ = Member::other;
            found_.online = value;
            return true;
        }
        return scalar();
    }
    bool number_integer(number_integer_t) override { return scalar(); }
    bool number_unsigned(number_unsigned_t) override { return scalar(); }
    bool number_float(number_float_t, const string_t&) override { return scalar(); }
    bool binary(binary_t&) override { return scalar(); }

    bool string(string_t& value) override {
        if (depth_ == 0) return false;  // a bare string is no answer
        switch (places_[depth_ - 1]) {
            case Place::top:
                if (member_ == Member::backendState) found_.state = std::move(value);
                else return scalar();
                break;
            case Place::self:
                if (member_ == Member::dnsName) found_.dnsName = std::move(value);
                else return scalar();
                break;
            case Place::addresses:
                if (!found_.firstIPv4 && isDottedIPv4(value)) found_.firstIPv4 = std::move(value);
                break;
            case Place::ignored: break;
        }
        member_ = Member::other;
        return true;
    }

    bool start_object(std::size_t) override { return open(true); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(string_t& name) override {
        member_ = Member::other;
        if (places_[depth_ - 1] == Place::top) {
            if (name == "BackendState") member_ = Member::backendState;
            else if (name == "Self") member_ = Member::self;
        } else if (places_[depth_ - 1] == Place::self) {
            if (name == "TailscaleIPs") member_ = Member::addresses;
            else if (name == "DNSName") member_ = Member::dnsName;
            else if (name == "Online") member_ = Member::online;
        }
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    // A value that is not what its key asks for: the key's part counts as missing.
    bool scalar() {
        if (depth_ == 0) return false;  // only an object is an answer
        mismatched();
        return true;
    }

    void mismatched() {
        switch (places_[depth_ - 1]) {
            case Place::top:
                if (member_ == Member::backendState) found_.state.reset();
                if (member_ == Member::self) found_.startSelf(false);
                break;
            case Place::self:
                if (member_ == Member::addresses) found_.addressesAllText = false;
                if (member_ == Member::dnsName) found_.dnsName.reset();
                if (member_ == Member::online) found_.online = false;
                break;
            case Place::addresses: found_.addressesAllText = false; break;
            case Place::ignored: break;
        }
        member_ = Member::other;
    }

    bool open(bool isObject) {
        if (depth_ == places_.size()) return false;
        Place place = Place::ignored;
        if (depth_ == 0) {
            if (!isObject) return false;
            place = Place::top;
        } else if (places_[depth_ - 1] == Place::top && member_ == Member::self && isObject) {
            found_.startSelf(true);
            place = Place::self;
        } else if (places_[depth_ - 1] == Place::self && member_ == Member::addresses && !isObject) {
            found_.addressesAllText = true;
            found_.firstIPv4.reset();
            place = Place::addresses;
        } else {
            mismatched();
        }
        member_ = Member::other;
        places_[depth_++] = place;
        return true;
    }

    bool close() {
        --depth_;
        member_ = Member::other;
        return true;
    }

    std::array<Place, TAILSCALE_ANSWER_MAX_DEPTH> places_{};
    std::size_t depth_ = 0;
    Member member_ = Member::other;
    Found found_;
};

}  // namespace

std::optional<TailscaleAnswer> readTailscaleAnswer(std::string_view document) {
    AnswerReader reader;
    if (!json::sax_parse(document, &reader)) return std::nullopt;
    return reader.answer();
}

}  // namespace velm
