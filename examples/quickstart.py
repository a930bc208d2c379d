"""The main job of the project. For now: show that the native engine loads."""

import quorvantis._native as native


def main() -> None:
    print(f"quorvantis {native.__version__} (native {native.version()})")


if __name__ == "__main__":
    main()
