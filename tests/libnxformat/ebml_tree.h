// Test helper: a small EBML reader that turns written bytes into a tree of
// elements, so tests can pick elements by their id path and read values.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// One parsed element. Offsets are absolute positions in the bytes held by EbmlTree, so a node
// carries no payload of its own and its value must be read through the tree it came from.
struct EbmlNode {
    uint32_t id = 0;
    uint64_t offset = 0;      // of the id
    uint64_t data_offset = 0; // of the payload
    uint64_t size = 0;
    int size_length = 0;
    std::vector<EbmlNode> children;

    // Looks at direct children and returns the first match in file order. The pointer refers into
    // the children vector, so it lives no longer than the tree.
    const EbmlNode *child(uint32_t cid) const
    {
        for (const EbmlNode &c : children)
            if (c.id == cid)
                return &c;
        return nullptr;
    }
    std::vector<const EbmlNode *> all(uint32_t cid) const
    {
        std::vector<const EbmlNode *> out;
        for (const EbmlNode &c : children)
            if (c.id == cid)
                out.push_back(&c);
        return out;
    }
    // The node at the end of a path of ids below this one, or null.
    const EbmlNode *find(std::initializer_list<uint32_t> path) const
    {
        // An empty path returns this node. Where an id occurs more than once, the search follows
        // its first occurrence and does not go back to try the others.
        const EbmlNode *n = this;
        for (uint32_t id : path) {
            n = n->child(id);
            if (!n)
                return nullptr;
        }
        return n;
    }
};

class EbmlTree {
public:
    // The root is an artificial node with id 0 that spans the whole input, so several top-level
    // elements become its children.
    explicit EbmlTree(std::vector<uint8_t> bytes) : data_(std::move(bytes))
    {
        root_.size = data_.size();
        parse(root_, 0, data_.size());
    }
    const EbmlNode &root() const { return root_; }
    const std::vector<uint8_t> &bytes() const { return data_; }
    // False once some element could not be read. Elements completed before that point stay in the
    // tree, so check this before trusting a missing child.
    bool ok() const { return ok_; }

    // Reads the payload as a big-endian number: 01 00 gives 256. A null node or an empty payload
    // gives 0.
    uint64_t uint(const EbmlNode *n) const
    {
        uint64_t v = 0;
        for (uint64_t i = 0; n && i < n->size; i++)
            v = v << 8 | data_[n->data_offset + i];
        return v;
    }
    int64_t sint(const EbmlNode *n) const
    {
        if (!n || !n->size)
            return 0;
        uint64_t v = uint(n);
        // Moves the value's sign bit to bit 63 and shifts back to extend it: one byte FF uses a
        // shift of 56 and gives -1. Empty payloads returned earlier, since they would need a shift
        // of 64.
        const int shift = 64 - 8 * static_cast<int>(n->size);
        return shift ? static_cast<int64_t>(v << shift) >> shift : static_cast<int64_t>(v);
    }
    // Takes the payload as the bits of a double, so the element must be eight bytes long. A null
    // node gives 0.0.
    double flt(const EbmlNode *n) const
    {
        const uint64_t bits = uint(n);
        double d;
        memcpy(&d, &bits, 8);
        return d;
    }
    std::string str(const EbmlNode *n) const
    {
        return n ? std::string(reinterpret_cast<const char *>(data_.data()) + n->data_offset,
                               n->size)
                 : std::string();
    }
    std::vector<uint8_t> bin(const EbmlNode *n) const
    {
        return n ? std::vector<uint8_t>(data_.begin() + n->data_offset,
                                        data_.begin() + n->data_offset + n->size)
                 : std::vector<uint8_t>();
    }

    // The bytes do not tell whether an element holds children, so masters are listed by id. One
    // missing here is kept as a leaf, and find() cannot reach anything below it.
    static bool is_master(uint32_t id)
    {
        static const uint32_t masters[] = {
            0x1A45DFA3, 0x18538067, 0x114D9B74, 0x4DBB,   0x1549A966, 0x1654AE6B, 0xAE,
            0xE0,       0xE1,       0x55B0,     0x55D0,   0x7670,     0x1043A770, 0x45B9,
            0xB6,       0x80,       0x1254C367, 0x7373,   0x63C0,     0x67C8,     0x1F43B675,
            0xA0,       0x75A1,     0xA6,       0x1C53BB6B, 0xBB,     0xB7};
        for (uint32_t m : masters)
            if (m == id)
                return true;
        return false;
    }

private:
    // The number of leading zero bits in the first byte gives the length. For 40 7F the length is
    // 2; the value is 0x407F with the marker kept, as ids need, and 127 without it, as sizes need.
    // pos moves on success alone.
    bool read_vint(uint64_t &pos, uint64_t end, uint64_t &value, int &length, bool keep_marker)
    {
        if (pos >= end)
            return false;
        const uint8_t first = data_[pos];
        int len = 1;
        while (len <= 8 && !(first & (0x80 >> (len - 1))))
            len++;
        // A first byte of 0 has no marker and ends the loop with len 9.
        if (len > 8 || pos + len > end)
            return false;
        uint64_t v = keep_marker ? first : first & (0xFF >> len);
        for (int i = 1; i < len; i++)
            v = v << 8 | data_[pos + i];
        pos += len;
        value = v;
        length = len;
        return true;
    }

    void parse(EbmlNode &parent, uint64_t pos, uint64_t end)
    {
        while (pos < end) {
            EbmlNode n;
            n.offset = pos;
            uint64_t id;
            int idlen;
            if (!read_vint(pos, end, id, idlen, true)) {
                ok_ = false;
                return;
            }
            n.id = static_cast<uint32_t>(id);
            uint64_t size;
            if (!read_vint(pos, end, size, n.size_length, false)) {
                ok_ = false;
                return;
            }
            // All value bits set means unknown size, for example FF in one byte. Such an element
            // is taken to reach the parent's end, so whatever follows becomes part of it.
            const uint64_t unknown = (UINT64_C(1) << (7 * n.size_length)) - 1;
            if (size == unknown)
                size = end - pos;
            if (pos + size > end) {
                ok_ = false;
                return;
            }
            n.data_offset = pos;
            n.size = size;
            // Children are parsed within the element's own range, before the node is moved into
            // its parent.
            if (is_master(n.id))
                parse(n, pos, pos + size);
            // Skips the whole payload even if a child in it failed, so later siblings are still
            // read while ok_ stays false.
            pos += size;
            parent.children.push_back(std::move(n));
        }
    }

    std::vector<uint8_t> data_;
    EbmlNode root_;
    bool ok_ = true;
};
