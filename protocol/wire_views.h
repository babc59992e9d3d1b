#pragma once
// Fixed layouts over wire images. Numbers lie little-endian in the image;
// StringValue(false, ...) loads or takes an image through EndianSwap, which
// reverses the view's number fields, so with littleEndian False a code goes
// out high byte first.
#include <cstddef>
#include <cstdint>
#include <string>

namespace PacketProcess {

class WireView {
public:
    explicit WireView(std::size_t size) : img_(size, '\0') {}
    virtual ~WireView() = default;

    std::size_t Size() const { return img_.size(); }
    // The image, in the given byte order.
    std::string StringValue(bool littleEndian) const;
    // Loads an image (cut or zero-padded to the view's size).
    void StringValue(bool littleEndian, const std::string& image);
    // Reverses the byte order of the number fields.
    void EndianSwap() { swapFields(img_); }

protected:
    uint16_t u16(std::size_t off) const;
    void u16(std::size_t off, uint16_t v);
    uint32_t u32(std::size_t off) const;
    void u32(std::size_t off, uint32_t v);
    // Reverses the number fields of an image of this view.
    virtual void swapFields(std::string& img) const = 0;
    static void swap(std::string& img, std::size_t off, std::size_t width);
    std::string bytes(std::size_t off, std::size_t n) const { return img_.substr(off, n); }
    void bytes(std::size_t off, std::size_t n, const std::string& v);
    uint8_t byte(std::size_t off) const { return static_cast<uint8_t>(img_[off]); }
    void byte(std::size_t off, uint8_t v) { img_[off] = static_cast<char>(v); }

    std::string img_;
};

// Header of the scrambled requests.
class P_auth_request : public WireView {
public:
    P_auth_request() : WireView(20) {}
    uint16_t pkt_code() const { return u16(0); }
    void pkt_code(uint16_t v) { u16(0, v); }
    std::string mac_addr() const { return bytes(2, 6); }
    void mac_addr(const std::string& v) { bytes(2, 6, v); }
    std::string key() const { return bytes(8, 8); }
    void key(const std::string& v) { bytes(8, 8, v); }
    uint32_t data_len() const { return u32(16); }
    void data_len(uint32_t v) { u32(16, v); }

protected:
    void swapFields(std::string& img) const override { swap(img, 0, 2); }
};

// The whole discovery request. Indexed byte fields refuse an index outside
// their range with std::out_of_range.
class P_discover_request : public WireView {
public:
    P_discover_request() : WireView(22) {}
    uint16_t pkt_code() const { return u16(0); }
    void pkt_code(uint16_t v) { u16(0, v); }
    uint8_t mac_addr(int i) const;
    void mac_addr(int i, uint8_t v);
    uint8_t key(int i) const;
    void key(int i, uint8_t v);
    uint32_t data_len() const { return u32(16); }
    void data_len(uint32_t v) { u32(16, v); }
    uint8_t chksum(int i) const;
    void chksum(int i, uint8_t v);

protected:
    void swapFields(std::string& img) const override {
        swap(img, 0, 2);
        swap(img, 16, 4);
    }
};

// Header of a received datagram (its first 512 bytes).
class P_common_response : public WireView {
public:
    P_common_response() : WireView(512) {}
    uint16_t pkt_code() const { return u16(0); }
    void pkt_code(uint16_t v) { u16(0, v); }
    uint32_t data_len() const { return u32(16); }
    void data_len(uint32_t v) { u32(16, v); }

protected:
    void swapFields(std::string& img) const override {
        swap(img, 0, 2);
        swap(img, 16, 4);
    }
};

// Header of one record of a plain payload.
class P_common_attr : public WireView {
public:
    P_common_attr() : WireView(507) {}
    uint16_t attr_code() const { return u16(0); }
    uint32_t attr_len() const { return u32(2); }

protected:
    void swapFields(std::string& img) const override {
        swap(img, 0, 2);
        swap(img, 2, 4);
    }
};

// Header of one record of a descrambled payload.
class P_Resp_Attr : public WireView {
public:
    P_Resp_Attr() : WireView(510) {}
    uint16_t attr_code() const { return u16(0); }
    uint32_t attr_len() const { return u32(2); }

protected:
    void swapFields(std::string& img) const override {
        swap(img, 0, 2);
        swap(img, 2, 4);
    }
};

}  // namespace PacketProcess
