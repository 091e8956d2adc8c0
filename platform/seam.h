#pragma once
// A seam is one narrow interface to something that blocks or reaches outside the program.
// Production uses the Qt implementation; a test installs a scripted one for its own lifetime.
#include <memory>

namespace tw::platform {

template <class Interface> class Seam
{
  public:
    // The implementation in use: the installed override, else the production one.
    static Interface& current()
    {
        if (override_)
            return *override_;
        static std::unique_ptr<Interface> production = Interface::makeProduction();
        return *production;
    }

    // Installs a replacement until the returned guard goes out of scope.
    class Scope
    {
      public:
        explicit Scope(Interface& replacement) : previous_(override_) { override_ = &replacement; }
        ~Scope() { override_ = previous_; }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

      private:
        Interface* previous_;
    };

  private:
    static inline Interface* override_ = nullptr;
};

} // namespace tw::platform
