"""The fleet's records as the tests set them up."""
import datetime


def seen(device, ago):
    """Sets the device's last heartbeat `ago` (a timedelta) before now, past
    the time saving it stamped."""
    from api.models import CorveDevice

    CorveDevice.objects.filter(pk=device.pk).update(update_time=datetime.datetime.now() - ago)
