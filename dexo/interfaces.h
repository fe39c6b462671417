// Interfaces of the connection objects: something that can be destroyed, something that can be
// cloned, and a socket connection, which is both (cloneable virtually). The Dexo stream is the
// one socket connection of the suite.
#pragma once

#include <cstdint>

namespace VYK {
namespace interfaces {

class Destroyable {
  public:
    virtual void destroy() = 0;
    virtual ~Destroyable() = default;
};

class Cloneable {
  public:
    virtual Cloneable* clone() = 0;
    virtual ~Cloneable() = default;
};

class SocketConnection : public Destroyable, public virtual Cloneable {
  public:
    virtual int connect() = 0;
    virtual void shutdown() = 0;
    virtual void deliver(void* message) = 0;
    virtual int get_type() = 0;
    virtual int get_fd() = 0;
    virtual int64_t get_id() = 0;
    virtual int get_state() = 0;
};

}  // namespace interfaces
}  // namespace VYK
