// PrototypeBase and Prototype: one static Prototype<X, Cmd> per command class creates the
// command object during static initialisation and lets it register itself with the command
// registry. The command object lives until the process ends; the prototype never deletes it.
#pragma once

namespace WYN {

template <class Base>
class PrototypeBase {
  public:
    virtual ~PrototypeBase() {}
    // A new object of the prototype's class.
    virtual Base* create() = 0;
};

template <class X, class Base>
class Prototype : PrototypeBase<Base> {
  public:
    Prototype() : object_(create()) { object_->register_self(); }
    ~Prototype() override {}
    Prototype(const Prototype&) = delete;
    Prototype& operator=(const Prototype&) = delete;

    Base* create() override { return new X; }

  private:
    Base* object_;
};

}  // namespace WYN
